/*
 * Seals and opens the relay's envelopes with AES-256-GCM. Both directions get their cipher from
 * gcmContext, which derives the key from the code and feeds in the additional data, so they agree
 * on everything but the nonce, which travels in the envelope. The payload functions add JSON on
 * top of the text functions, and the envelope functions convert the sealed pair to and from its
 * own JSON form.
 */
#include "gateway/protocol/envelope.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/json_fields.h"
#include "core/json_record.h"
#include "gateway/protocol/code.h"
#include "gateway/protocol/constants.h"

namespace halvane::gateway {
namespace {

constexpr const char* kInvalidRequest = "手机网关请求无效";
// One message for both causes, since a failed GCM tag check cannot tell a wrong key from altered
// bytes.
constexpr const char* kAuthFailed = "手机网关配对码错误或数据被篡改";

using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A GCM context keyed for the code, with the nonce set; encrypt or decrypt.
Result<cipherCtx> gcmContext(std::string_view code, std::string_view nonce, bool encrypt) {
  cipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // gatewayKey normalises the code itself, so a code as typed and its normalised form open each
  // other's envelopes.
  const gatewayKeyBytes key = gatewayKey(code);
  // The order matters: the cipher is chosen first, then the nonce length is set, and only then are
  // key and nonce loaded, because the nonce is read with the length in force at that moment.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce), encrypt) != 1) {
    return Error("cipher: AES-256-GCM set-up failed");
  }
  int len = 0;
  // A null output buffer marks these bytes as additional data. They have to go in before any
  // payload, and a peer with a different label fails the tag check.
  if (EVP_CipherUpdate(ctx.get(), nullptr, &len, bytes(kEnvelopeAAD),
                       static_cast<int>(kEnvelopeAAD.size())) != 1) {
    return Error("cipher: AES-256-GCM set-up failed");
  }
  return ctx;
}

}  // namespace

Result<gatewayEnvelope> sealGatewayText(std::string_view code, std::string_view plaintext) {
  // OpenSSL takes lengths as int; the room kept for the tag lets the sealed size fit one too.
  if (plaintext.size() > static_cast<std::size_t>(INT32_MAX) - kGCMTagBytes)
    return Error("cipher: message too large");
  std::string nonce(kGCMNonceBytes, '\0');
  // A nonce used twice under one key breaks GCM's secrecy and authentication, so a failing random
  // source ends the sealing.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
    return Error("crypto/rand: the random source failed");
  }
  auto ctx = gcmContext(code, nonce, true);
  if (!ctx) return ctx.error();
  // Ciphertext is as long as the plaintext, with the tag behind it: 5 bytes of text give 21 sealed
  // bytes.
  std::string sealed(plaintext.size() + kGCMTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  int len = 0;
  int tail = 0;
  // The tag exists only after the final step, so it is fetched last and written right behind the
  // ciphertext.
  if (EVP_EncryptUpdate(ctx->get(), out, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), out + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGCMTagBytes),
                          out + plaintext.size()) != 1) {
    return Error("cipher: AES-256-GCM sealing failed");
  }
  return gatewayEnvelope{encodeBase64URL(nonce), encodeBase64URL(sealed)};
}

Result<gatewayEnvelope> sealGatewayPayload(std::string_view code, const nlohmann::json& payload) {
  return sealGatewayText(code, json::encode(payload, -1));
}

Result<std::string> openGatewayText(std::string_view code, std::string_view nonceText,
                                    std::string_view dataText) {
  auto nonce = decodeBase64URL(nonceText);
  if (!nonce) return Error(kInvalidRequest);
  auto data = decodeBase64URL(dataText);
  if (!data) return Error(kInvalidRequest);
  // OpenSSL would accept other nonce lengths (GHASH-derived counters); the protocol has
  // exactly one, and an envelope with another never reaches the cipher.
  if (nonce->size() != kGCMNonceBytes) return Error(kInvalidRequest);
  // Exactly 16 bytes is accepted: that is the tag of an empty plaintext.
  if (data->size() < kGCMTagBytes || data->size() > static_cast<std::size_t>(INT32_MAX))
    return Error(kAuthFailed);
  auto ctx = gcmContext(code, *nonce, false);
  if (!ctx) return ctx.error();
  const std::size_t cipherLen = data->size() - kGCMTagBytes;
  std::string plain(cipherLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  int tail = 0;
  std::string tag = data->substr(cipherLen);
  // The update step already writes plaintext that is not yet authenticated. The final step
  // compares the tag, which must be set before it, and plain is returned only if that succeeds.
  if (EVP_DecryptUpdate(ctx->get(), out, &len, bytes(*data), static_cast<int>(cipherLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGCMTagBytes), tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(ctx->get(), out + len, &tail) != 1) {
    return Error(kAuthFailed);
  }
  return plain;
}

Result<nlohmann::json> openGatewayPayload(std::string_view code, std::string_view nonce,
                                          std::string_view data) {
  auto plain = openGatewayText(code, nonce, data);
  if (!plain) return plain.error();
  // Parsing comes after authentication, so the parser sees only text sealed under this code's key.
  return json::parse(*plain);
}

std::string encodeGatewayEnvelope(const gatewayEnvelope& envelope) {
  nlohmann::ordered_json j;
  j["nonce"] = envelope.Nonce;
  j["data"] = envelope.Data;
  return json::encode(j, -1);
}

// Takes the members as plain strings; their base64url form and the nonce length are checked on
// opening.
Result<gatewayEnvelope> decodeGatewayEnvelope(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  gatewayEnvelope envelope;
  json::RecordReader read(*parsed, "gatewayEnvelope");
  read.text("nonce", envelope.Nonce).text("data", envelope.Data);
  if (!read.status()) return read.status().error();
  return envelope;
}

}  // namespace halvane::gateway

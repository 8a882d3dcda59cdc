"""Key material and configuration files in the state directory, made with the openssl and ssh-keygen
command-line tools. Every start makes them afresh: devices live only in memory, so keys from an
earlier run would pin nothing anyone still holds."""

import dataclasses
import os
import secrets
import subprocess

# Short-lived certificates: the test CA only has to outlive one test run or demo.
_CERT_DAYS = 30

_OPENSSL_CONFIG = """\
[req]
distinguished_name = dn
prompt = no

[dn]
CN = Halvane service simulator

[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


@dataclasses.dataclass
class Material:
    state_dir: str
    ca_file: str
    server_cert: str
    server_key: str
    access_key: str  # private key, for `ssh -i`
    access_public_key: str  # one-line form without comment
    host_key: str
    host_public_key: str
    authorized_keys: str
    sshd_config: str
    sshd_pid_file: str
    sshd_log: str


def _run(argv):
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({result.returncode}): {result.stderr.decode(errors='replace').strip()}")


def _one_line(public_key_file):
    # The one-line form the service hands out is "type base64" without the comment.
    with open(public_key_file, encoding="ascii") as f:
        kind, b64 = f.read().split()[:2]
    return f"{kind} {b64}"


def _ssh_keygen(path, comment):
    for stale in (path, path + ".pub"):
        if os.path.exists(stale):
            os.remove(stale)
    _run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path])


def prepare(state_dir):
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    p = lambda name: os.path.join(state_dir, name)

    config = p("openssl.cnf")
    with open(config, "w", encoding="ascii") as f:
        f.write(_OPENSSL_CONFIG)

    # P-256 keys: generated in milliseconds, and every TLS client here accepts them.
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _run(["openssl", "req", "-x509", "-config", config, "-extensions", "ca_ext", *ec,
          "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", str(_CERT_DAYS),
          "-subj", "/CN=Halvane service simulator test CA"])
    _run(["openssl", "req", "-new", "-config", config, *ec, "-keyout", p("server.key"),
          "-out", p("server.csr"), "-subj", "/CN=127.0.0.1"])
    _run(["openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
          "-set_serial", "0x" + secrets.token_hex(16), "-days", str(_CERT_DAYS),
          "-extfile", config, "-extensions", "server_ext", "-out", p("server.crt")])

    _ssh_keygen(p("access_key"), "halvane-service-access")
    _ssh_keygen(p("ssh_host_ed25519_key"), "halvane-service-sim-host")

    return Material(
        state_dir=state_dir,
        ca_file=p("ca.crt"),
        server_cert=p("server.crt"),
        server_key=p("server.key"),
        access_key=p("access_key"),
        access_public_key=_one_line(p("access_key.pub")),
        host_key=p("ssh_host_ed25519_key"),
        host_public_key=_one_line(p("ssh_host_ed25519_key.pub")),
        authorized_keys=p("authorized_keys"),
        sshd_config=p("sshd_config"),
        sshd_pid_file=p("sshd.pid"),
        sshd_log=p("sshd.log"),
    )


def write_sshd_config(material, port):
    def quoted(path):
        return '"' + path + '"'

    lines = [
        "# Written by halvane-service-sim for its own sshd; rewritten at every start.",
        f"ListenAddress 127.0.0.1:{port}",
        f"HostKey {quoted(material.host_key)}",
        f"PidFile {quoted(material.sshd_pid_file)}",
        f"AuthorizedKeysFile {quoted(material.authorized_keys)}",
        "AuthorizedKeysCommand none",
        "AuthorizedPrincipalsFile none",
        "AuthenticationMethods publickey",
        "PubkeyAuthentication yes",
        "PasswordAuthentication no",
        "KbdInteractiveAuthentication no",
        "HostbasedAuthentication no",
        "PermitEmptyPasswords no",
        # The connector logs in as the user the simulator runs as, which is root on the build machine.
        "PermitRootLogin prohibit-password",
        "UsePAM no",
        # The state directory is a temporary directory with whatever modes the test gave it.
        "StrictModes no",
        # Tunnel keys may only listen on the server's loopback (GatewayPorts no) and never dial out.
        "AllowTcpForwarding remote",
        "GatewayPorts no",
        "PermitOpen none",
        "AllowAgentForwarding no",
        "AllowStreamLocalForwarding no",
        "X11Forwarding no",
        "PermitTunnel no",
        "PermitTTY no",
        "PermitUserEnvironment no",
        "PermitUserRC no",
        "PrintMotd no",
        "PrintLastLog no",
        "UseDNS no",
        # Tests open many tunnels in a row; the default 10:30:100 would drop some of them at random.
        "MaxStartups 100:30:200",
        "LoginGraceTime 30",
        "LogLevel VERBOSE",
    ]
    with open(material.sshd_config, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")

// Writes the connector's manual page (section 1) from the option table the executable itself
// parses, so that the page and the program cannot disagree about which options exist.
//
//   halvane-manpage OUTPUT DATE
//
// Each option's own usage text comes from the table; the English gloss beside it comes from
// kGlosses below. An option without a gloss, or a gloss whose option is gone, fails the
// build instead of publishing a page that is out of date.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/version.h"
#include "entry/options.h"

namespace {

// What each option does, for the reader of the manual page. The argument's name is shown
// after a text option.
struct Gloss {
  // Whether this is null has to agree with the option's takesValue: main compares the two before
  // page() runs, and page() then builds a string from the argument of every text option, which a
  // null pointer would not survive.
  const char* argument;  // nullptr for a switch
  // Plain text, not roff source: page() passes it through roff(), so options are written here with
  // ordinary hyphens and a macro would be printed literally.
  const char* text;
};

// Keyed by option name without dashes. The names must match the option table in both directions,
// which main checks. The order here does not reach the page, since page() walks the option table
// and only looks glosses up.
const std::map<std::string, Gloss> kGlosses = {
    {"add-workspace",
     {nullptr,
      "Add the directory given with --workspace to the service as a remote workspace of the saved device, "
      "then end."}},
    {"api", {"url", "The service's connector API base URL."}},
    {"background",
     {nullptr,
      "Run without a terminal, as the login agent starts it: the process id goes to connector.pid, "
      "diagnostics to connector.log, and a missing pairing is an error instead of a prompt."}},
    {"code",
     {"code",
      "Pair this computer with the one-time pairing code that the service shows, then connect. On a computer "
      "that other people use, leave it out and type the code at the prompt (see SHARED COMPUTERS)."}},
    {"config-dir", {"directory", "Keep the device's files in this directory instead of the default one."}},
    {"device-name", {"name", "The name under which the service lists this computer when it pairs."}},
    {"gateway-code",
     {"code",
      "The code that clients must prove when this connector serves as a LAN gateway. Hidden from the process "
      "listing once the connector has started (see SHARED COMPUTERS)."}},
    {"lan-gateway",
     {nullptr,
      "Serve as a LAN gateway beside the connection, for devices on this network without their own way "
      "out."}},
    {"pair-only",
     {nullptr,
      "Pair and end without connecting; with a device already saved, report its name. A new pairing is kept "
      "only with --save-pairing or --persistent, so without either a code is refused before it is sent "
      "(exit status 2)."}},
    {"persistent",
     {nullptr,
      "Keep the pairing and connect at every login: a systemd user unit starts the connector with "
      "--background, the installed /usr/bin/halvane-connector itself, or for an executable run from "
      "elsewhere a copy of it in the configuration directory."}},
    {"phone-code",
     {"code",
      "The code of the LAN gateway named with --via-phone. Hidden from the process listing once the "
      "connector "
      "has started (see SHARED COMPUTERS)."}},
    {"reset",
     {nullptr,
      "Stop a background connector, ask the service to remove this device, and remove the saved pairing, "
      "the executable copy, the logs and the login agent. The files go even when the service cannot be told; "
      "the "
      "connector then names the device, which is to be removed on the web page, and ends with status 1. "
      "With nothing saved it says so and ends with status 0."}},
    {"save-pairing",
     {nullptr, "Save the device keys without changing whether the connector starts at login."}},
    {"status",
     {nullptr,
      "Show the saved device, whether a connector of this configuration directory runs (its process id), "
      "whether it is connected and since when, and the log's path; change nothing. The exit status is 0 "
      "while connected and 1 otherwise. Only one connector runs per configuration directory: a second one "
      "names the running one and ends with status 1."}},
    {"version", {nullptr, "Print the version line and end; every other option is ignored."}},
    {"via-phone",
     {"address",
      "Reach the service through a LAN gateway (an Android phone or another connector): its address, "
      "optionally with the API and tunnel ports, or auto to search the local network."}},
    {"workspace", {"directory", "A directory to add to the service as a remote workspace once paired."}},
    {"workspace-name", {"name", "The name of that remote workspace."}},
};

// Text for roff: a backslash printed as itself, hyphens as the minus sign that options are
// typed with, and a line that would start with a control character kept as text.
std::string roff(const std::string& text) {
  std::string out;
  // A single pass over the source characters, so the backslashes added here are not escaped again:
  // a\b-c becomes a\eb\-c.
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // The mark \& has no width, so .profile becomes \&.profile and prints unchanged, and it does no
  // harm where the result lands in the middle of a line. Only the first character of the whole
  // text is looked at, and empty text stays empty.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Builds the whole page in memory and touches no file. It relies on main having matched the
// options with kGlosses. The fixed sections are already roff source with their escapes written by
// hand; text from the table, the glosses, the version and the prompt advice is plain and goes
// through roff().
std::string page(const std::vector<halvane::OptionInfo>& options, const std::string& version,
                 const std::string& date) {
  std::string p;
  // A line starting with .\" is a roff comment: it stays in the page's source but is not
  // displayed.
  p += ".\\\" Generated at build time from the connector's option table; edit packaging/manpage.cpp.\n";
  // The date goes between the quotes as it was given, without roff(), so it must not contain a
  // double quote, which would end the macro's argument.
  p += ".TH HALVANE\\-CONNECTOR 1 \"" + date + "\" \"Halvane Connector " + roff(version) +
       "\" \"User Commands\"\n";
  // Option names, file names and the URL must read as typed: no hyphenation, and lines
  // aligned left so that a long URL leaves no wide gaps in the line before it.
  p += ".nh\n.ad l\n";
  // Tools such as whatis and apropos index this section, and they expect the form of a name, an
  // escaped hyphen and a short description.
  p += ".SH NAME\nhalvane\\-connector \\- make this computer reachable from the Halvane service\n";
  p += ".SH SYNOPSIS\n.B halvane\\-connector\n.RI [ option ...]\n";
  // Adjacent literals join with nothing between them, so a roff line ends only where \n is
  // written. A macro works only at the start of a line, hence the breaks around .BR, and words
  // split across two literals need their space kept inside the quotes. .BR alternates bold and
  // roman without a space, which sets the comma directly after the option.
  p += ".SH DESCRIPTION\n"
       ".B halvane\\-connector\n"
       "pairs this computer with the Halvane web service through a one\\-time code, keeps the device's keys, "
       "and holds an outbound reverse SSH tunnel to the service's tunnel server: directly, inside a "
       "WebSocket over HTTPS where SSH is blocked, or through a LAN gateway. "
       "Commands that the service sends through the tunnel run in a login shell, through a small SSH server "
       "on the loopback interface that admits only the service's access key. "
       "No inbound port is opened.\n"
       ".PP\n"
       "Started without a code and without\n.BR \\-\\-background ,\n"
       "on a desktop (a display and a Chromium\\-family browser), it opens its page in an app window: "
       "pair, connect, add a project folder, clear. "
       "Otherwise it works in the terminal: with a saved device it connects, without one it asks for a "
       "pairing code on standard input. "
       "A connection lasts until an interrupt or termination signal.\n";
  p += ".SH OPTIONS\n"
       "Options take one or two dashes. "
       "A text option's value follows an equals sign or is the next argument; a switch is set by its name "
       "alone or takes\n.B =true\nor\n.BR =false .\n"
       "Each option's usage text is given as the program shows it, followed by a description.\n";
  // Entries appear in the order of the option table.
  for (const auto& option : options) {
    // at() throws for a missing name, but main has already returned with an error in that case, so
    // the lookup succeeds here.
    const Gloss& gloss = kGlosses.at(option.name);
    // .TP takes the next line as the entry's tag and indents what follows, so the option and its
    // argument have to fit on that single line.
    p += ".TP\n";
    if (option.takesValue) {
      // .BI alternates bold and italic and joins its arguments without a space, so the space
      // belongs inside the quoted second one: api with the argument url gives .BI \-\-api " url",
      // shown as --api url.
      p += ".BI \\-\\-" + roff(option.name) + " \" " + roff(gloss.argument) + "\"";
    } else {
      p += ".B \\-\\-" + roff(option.name);
    }
    // The first line break ends the tag. Without .br the filled text would run the description on
    // behind the usage text. Usage and gloss are escaped separately because each starts a line of
    // its own, where a leading dot would be taken for a macro.
    p += "\n" + roff(option.usage) + "\n.br\n" + roff(gloss.text);
    // The leading \% keeps the default value from being hyphenated. An option with an empty
    // default gets no such sentence.
    if (!option.defaultValue.empty()) p += " Default: \\%" + roff(option.defaultValue) + ".";
    p += "\n";
  }
  // Written by hand, because help has no entry in kGlosses; if the option table listed it, main
  // would refuse to write the page.
  p += ".TP\n.BR \\-h \", \" \\-\\-help\nPrint every option and end.\n";
  // The glosses of code, gateway-code and phone-code refer to this heading by name, so renaming it
  // means changing them too. The closing advice comes from the program itself and is plain text,
  // hence roff().
  p += ".SH SHARED COMPUTERS\n"
       "Every local user can read the command line of a running process (ps, /proc). "
       "The connector overwrites the values of\n.BR \\-\\-code ,\n.B \\-\\-gateway\\-code\nand\n"
       ".B \\-\\-phone\\-code\n"
       "in its command line as the first thing it does, but until then they can be read there, and a "
       "one\\-time "
       "code read there can be redeemed before the connector does. "
       "On a computer that other people use, start the connector without\n.B \\-\\-code\n"
       "and type the code at its prompt on standard input (it asks when no device is saved;\n"
       ".B \\-\\-reset\nremoves a saved one). "
       "The program's own advice, as\n.B \\-h\nends with it:\n.PP\n" +
       roff(halvane::codePromptAdvice()) + "\n";
  // The limits and times in this section are plain literals. The checks in main cover only the
  // options' names and kinds, so a change in the gateway's behavior has to be carried over here by
  // hand.
  p += ".SH LAN GATEWAY\n"
       "The LAN gateway protocol has no key exchange and no certificate: the gateway code is its only "
       "secret, and the gateway path trusts whoever holds it. "
       "Anyone who knows the code can stand in for the gateway and for the service's answers that pass "
       "through it: answer a search, read the requests of the devices that use it (with their management "
       "tokens) and give them any answer, a new tunnel endpoint included. "
       "The code can also be found without the gateway: whoever records one discovery request (a search "
       "with\n.B \\-\\-via\\-phone auto\nor from the window) can try codes offline, as fast as a computer "
       "computes SHA\\-256, so a short code falls within minutes.\n"
       ".PP\n"
       "Choose a gateway code of at least ten random letters and digits (hyphens may group them); a "
       "connector serving as gateway warns when its code is shorter, and still starts. "
       "Each of the gateway's services counts wrong proofs of the code per IPv4 address: after five, the "
       "address is refused at once for a pause that doubles with each further failure (up to a minute), "
       "and after twenty for 15 minutes; one failure is forgiven per 10 quiet minutes, and a peer at "
       "another address is not slowed. "
       "A connector refuses a gateway's answer that it has already opened, and forgets its device on an "
       "answer that its authorization is gone only when a second request gets the same answer.\n";
  // The quotes around paths with a space matter most with .IR: without them each word would be a
  // separate argument, set in alternating fonts with the space lost.
  p += ".SH FILES\n"
       "The device's files are in the configuration directory:\n"
       ".I \"$XDG_CONFIG_HOME/Halvane Connector\"\n"
       "(by default\n.IR "
       "\"~/.config/Halvane Connector\" ),\n"
       "or the directory given with\n.BR \\-\\-config\\-dir .\n"
       ".TP\n.I state.json\nThe saved device: its identity at the service, its credentials and tunnel "
       "endpoint.\n"
       ".TP\n.IR tunnel_key \", \" host_key\n"
       "The device's private keys for the tunnel and for its own SSH server.\n"
       ".TP\n.I Halvane\\-Connector\n"
       "The copy of the executable that the login agent starts (with\n.BR \\-\\-persistent ),\n"
       "made only for an executable run from elsewhere than\n.IR /usr/bin/halvane\\-connector .\n"
       ".TP\n.I connector.pid\nThe process id of the background connector while it runs.\n"
       ".TP\n.IR connector.log \", \" connector.log.1\n"
       "The background connector's diagnostics; at 1 MiB the file becomes the older one, which it "
       "replaces.\n"
       ".TP\n.I device_removed\n"
       "Written when the service no longer knows the device; a background start then ends at once "
       "(status 4) until the next pairing removes it.\n"
       ".TP\n.IR ui.lock \", \" ui\\-profile\n"
       "The window's single\\-instance lock and the browser profile of its app window.\n"
       ".TP\n.I ~/.config/systemd/user/halvane\\-connector.service\n"
       "The login agent: a systemd user unit, enabled through\n"
       ".IR default.target.wants .\n"
       "One that starts the installed executable is skipped at login once the package is removed.\n"
       "A configuration directory other than the default one has a unit of its own, named with a suffix.\n"
       ".TP\n.I /usr/share/applications/halvane\\-connector.desktop\n"
       "The desktop entry that opens the window.\n";
  p += ".SH ENVIRONMENT\n"
       ".TP\n.B HALVANE_MACHINE_ID\n"
       "The value from which the machine identifier sent at pairing is derived, instead of the host and "
       "user names.\n"
       ".TP\n.B HALVANE_BROWSER\n"
       "The browser for the app window (a path or a program name), tried before the Chromium\\-family "
       "browsers found on\n.BR PATH .\n"
       ".TP\n.BR DISPLAY \", \" WAYLAND_DISPLAY\n"
       "Whether a window can be shown; without either the connector stays in the terminal.\n"
       ".TP\n.BR HOME \", \" XDG_CONFIG_HOME\nWhere the configuration directory and the login agent are.\n"
       ".TP\n.BR HTTPS_PROXY \", \" https_proxy \", \" NO_PROXY \", \" no_proxy\n"
       "The proxy for the service's HTTPS API and the WebSocket tunnel, and the hosts reached without it.\n"
       ".TP\n.BR SSL_CERT_FILE \", \" SSL_CERT_DIR\nTrusted certificate authorities instead of the "
       "system's.\n";
  // These are the connector's statuses, not those of this generator. The glosses of pair-only,
  // reset and status, and the device_removed entry under FILES, mention some of them as well and
  // have to stay in agreement.
  p += ".SH EXIT STATUS\n"
       ".TP\n.B 0\nEvery normal end, including the end of a connection through a signal, and\n"
       ".BR \\-h .\n"
       ".TP\n.B 1\nA fatal error; the message is on standard error (and in\n.I connector.log\n"
       "in background mode).\n"
       ".TP\n.B 2\nAn unknown option, a value that cannot be parsed, an argument that is not an option, or\n"
       ".B \\-\\-pair\\-only\nwithout anything that keeps the pairing.\n"
       ".TP\n.B 4\nThe background connector stopped because the service no longer knows the device "
       "(removed there), found at its start or while it ran: pair again. Its login agent does not "
       "restart it.\n";
  // These literals bypass roff(), so the hyphens are escaped by hand, even the one inside the
  // sample code, to print as the character a user types.
  p += ".SH EXAMPLES\n"
       ".TP\n.B halvane\\-connector \\-\\-code ABCD\\-1234 \\-\\-persistent\n"
       "Pair with a code, connect, and connect again at every login.\n"
       ".TP\n.B halvane\\-connector \\-\\-reset\nRemove this device here and at the service.\n";
  p += ".SH SEE ALSO\n.BR ssh (1),\n.BR systemd.unit (5)\n";
  return p;
}

}  // namespace

// Compares the option table with kGlosses in both directions, and only then builds the page and
// puts it in place. Ends with 2 on wrong usage, and with 1 on a mismatch or a failed write.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " OUTPUT DATE\n";
    return 2;
  }
  const auto options = halvane::optionList();
  std::set<std::string> names;
  // Cleared instead of returning at the first mismatch, so that one run reports them all.
  bool complete = true;
  for (const auto& option : options) {
    names.insert(option.name);
    auto gloss = kGlosses.find(option.name);
    if (gloss == kGlosses.end()) {
      std::cerr << "manpage: the option --" << option.name << " has no description in " << __FILE__ << "\n";
      // The kind must match as well. If api became a switch, its argument url would still be set
      // while takesValue is false, and the page would document a value that the program does not
      // take.
      complete = false;
    } else if ((gloss->second.argument != nullptr) != option.takesValue) {
      std::cerr << "manpage: --" << option.name << " changed between a switch and a text option\n";
      complete = false;
    }
  }
  // The opposite direction: names now holds each option of the table, so a gloss not found in it
  // describes an option that is gone.
  for (const auto& [name, gloss] : kGlosses) {
    if (!names.count(name)) {
      std::cerr << "manpage: --" << name << " is described but no longer an option\n";
      complete = false;
    }
  }
  // Returning before the output is opened leaves an existing page untouched.
  if (!complete) return 1;

  const std::string output = argv[1];
  // Written beside the target, as OUTPUT.tmp, so that the rename stays within one directory and
  // replaces the page in one step. Truncating drops what an interrupted run may have left.
  std::ofstream out(output + ".tmp", std::ios::binary | std::ios::trunc);
  // If the open failed, this writes nothing and the stream stays in its failed state, which the
  // test after close() catches.
  out << page(options, halvane::kConnectorVersion, argv[2]);
  // Closing flushes the buffered rest, and an error there, such as a full disk, marks the stream
  // as failed. It therefore has to come before the test and the rename.
  out.close();
  // The stream is tested first, so after a failed write the rename is not attempted and an
  // incomplete file cannot replace the previous page.
  if (!out || std::rename((output + ".tmp").c_str(), output.c_str()) != 0) {
    std::cerr << "manpage: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}

#!/usr/bin/python3
"""One exec request whose command holds bytes no command line can carry (NUL bytes).

Usage: exec_bytes.py PORT USER KEY_FILE COMMAND_HEX
Connects to 127.0.0.1:PORT, authenticates with KEY_FILE, sends the command given in hex
exactly as it stands, and passes the command's standard output and error through. The
process ends with the command's exit status, or 255 when the request was refused.
"""
import sys

import paramiko


def main():
    port, user, key_file, command_hex = sys.argv[1:5]
    client = paramiko.SSHClient()
    # The harness's host key is fresh each run; what is tested here is the executor.
    client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    client.connect("127.0.0.1", port=int(port), username=user, key_filename=key_file,
                   allow_agent=False, look_for_keys=False, timeout=10)
    try:
        channel = client.get_transport().open_session(timeout=10)
        channel.settimeout(20)
        try:
            channel.exec_command(bytes.fromhex(command_hex))
        except paramiko.SSHException:
            return 255
        stdout = b""
        stderr = b""
        while True:
            data = channel.recv(65536)
            if not data:
                break
            stdout += data
        while True:
            data = channel.recv_stderr(65536)
            if not data:
                break
            stderr += data
        status = channel.recv_exit_status()
        sys.stdout.buffer.write(stdout)
        sys.stderr.buffer.write(stderr)
        return status
    finally:
        client.close()


if __name__ == "__main__":
    sys.exit(main())

"""One HTTPS request to a probe origin from the client namespace, either bound
to an interface (SO_BINDTODEVICE) or routed as any program's would be.

Usage: pathcheck.py --address A --host NAME --ca FILE [--bind IFACE] [--timeout S]
Prints one JSON object: {"ok": true, "ip": <address the origin saw>} or
{"ok": false, "error": <reason>}.
"""

import argparse
import json
import secrets
import socket
import ssl
import sys

SO_BINDTODEVICE = 25


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--bind")
    parser.add_argument("--timeout", type=float, default=3.0)
    args = parser.parse_args()
    nonce = secrets.token_hex(16)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if args.bind:
            sock.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, args.bind.encode())
        sock.settimeout(args.timeout)
        sock.connect((args.address, 443))
        tls = ssl.create_default_context(cafile=args.ca).wrap_socket(sock, server_hostname=args.host)
        tls.sendall(("GET /ip?nonce=%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                     % (nonce, args.host)).encode())
        data = b""
        while True:
            chunk = tls.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        status = head.split(b" ", 2)[1].decode() if b" " in head else "?"
        answer = json.loads(body)
        if status != "200" or answer.get("nonce") != nonce:
            raise OSError("unexpected answer (status %s)" % status)
        result = {"ok": True, "ip": answer.get("ip")}
    except socket.timeout:
        result = {"ok": False, "error": "no answer within %g s" % args.timeout}
    except (OSError, ValueError, ssl.SSLError) as e:
        result = {"ok": False, "error": str(e) or type(e).__name__}
    finally:
        sock.close()
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())

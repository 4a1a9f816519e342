#!/usr/bin/env python3
"""The Linux end of gpg-bridge.exe (see gpg_bridge.cpp): listens on a
loopback port, and for each connection runs the real gpg with the arguments
and GNUPGHOME it was sent, feeding it the standard input that arrives and
sending back its standard output, standard error and exit status.

Usage: gpg_bridge_host.py GPG PORT_FILE
Writes the port it listens on to PORT_FILE and serves until killed."""
import os
import socket
import struct
import subprocess
import sys
import threading


def recv_all(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


def read_frame(conn):
    head = recv_all(conn, 5)
    (n,) = struct.unpack(">I", head[1:])
    return head[:1], recv_all(conn, n)


def serve(conn, gpg):
    send_lock = threading.Lock()

    def send(kind, data):
        with send_lock:
            conn.sendall(kind + struct.pack(">I", len(data)) + data)

    args, env = [], dict(os.environ)
    while True:
        kind, data = read_frame(conn)
        if kind == b"A":
            args.append(os.fsdecode(data))
        elif kind == b"H":
            env["GNUPGHOME"] = os.fsdecode(data)
        elif kind == b"G":
            break
    proc = subprocess.Popen([gpg] + args, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def pump(stream, kind):
        for piece in iter(lambda: stream.read1(65536), b""):
            send(kind, piece)

    def feed():
        try:
            while True:
                kind, data = read_frame(conn)
                if kind == b"I":
                    proc.stdin.write(data)
                    proc.stdin.flush()
                elif kind == b"E":
                    break
        except (EOFError, OSError):
            pass
        try:
            proc.stdin.close()
        except OSError:
            pass

    readers = [threading.Thread(target=pump, args=(proc.stdout, b"O")),
               threading.Thread(target=pump, args=(proc.stderr, b"R"))]
    for t in readers:
        t.start()
    threading.Thread(target=feed, daemon=True).start()
    for t in readers:
        t.join()
    status = proc.wait()
    # A death by signal is reported the way a shell would.
    send(b"X", struct.pack(">I", status if status >= 0 else 128 - status))
    conn.close()


def main():
    gpg, port_file = sys.argv[1], sys.argv[2]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, gpg), daemon=True).start()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""TLS in front of the Windows HTTP tests' plain servers.

No TLS server builds for Windows here, so this host process ends TLS for the
programs under Wine. `start DIR` makes a test authority and server
certificates in DIR, starts the front in the background and returns once it
listens; `stop DIR` ends it. A test connects to the port in DIR/front.port
and sends "<certificate> <plain port>\\n"; the answer is the TLS port that
forwards to that plain port, for as long as the test keeps that connection.
"""

import asyncio
import os
import signal
import ssl
import subprocess
import sys
import time

# The certificates a test can ask for, and how each is made: the name it
# covers, its days of validity and whether the trusted authority signs it.
CERTIFICATES = {
    "trusted": ("localhost", 2, "ca"),
    "wrong-name": ("elsewhere.invalid", 2, "ca"),
    "expired": ("localhost", -1, "ca"),
    "unknown-authority": ("localhost", 2, "other-ca"),
}
# Nothing in a run waits this long between two tests: a front whose stop
# never came ends by itself.
IDLE_LIMIT = 900


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_certificates(folder):
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{folder}/{ca}.key",
                "-out", f"{folder}/{ca}.pem", "-days", "2", "-subj", f"/CN=Tovan Test {ca}",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{folder}/server.key",
            "-out", f"{folder}/server.csr", "-subj", "/CN=server")
    for serial, (kind, (name, days, ca)) in enumerate(CERTIFICATES.items(), start=2):
        ext = f"{folder}/{kind}.ext"
        with open(ext, "w") as f:
            f.write(f"subjectAltName=DNS:{name}\nextendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", f"{folder}/server.csr", "-CA", f"{folder}/{ca}.pem",
                "-CAkey", f"{folder}/{ca}.key", "-set_serial", str(serial),
                "-days", str(days), "-extfile", ext, "-out", f"{folder}/{kind}.pem")


def context(folder, kind):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(f"{folder}/{kind}.pem", f"{folder}/server.key")
    return ctx


async def pump(reader, writer, drop=False):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
        while drop and writer.transport.get_write_buffer_size():
            await asyncio.sleep(0.01)
    except (OSError, ssl.SSLError):
        pass
    finally:
        if drop:
            # The plain server's close ends the TLS connection at once, as a
            # server that went away does: a TLS goodbye would wait for the
            # client's answer before the connection closes.
            writer.transport.abort()
        else:
            writer.close()


async def serve(folder):
    contexts = {kind: context(folder, kind) for kind in CERTIFICATES}
    open_controls = 0
    last_seen = time.monotonic()

    async def control(reader, writer):
        nonlocal open_controls, last_seen
        open_controls += 1
        try:
            kind, port = (await reader.readline()).decode().split()
            if kind not in contexts:
                return

            async def relay(tls_reader, tls_writer):
                try:
                    plain_reader, plain_writer = await asyncio.open_connection("127.0.0.1", int(port))
                except OSError:
                    tls_writer.close()
                    return
                await asyncio.gather(pump(tls_reader, plain_writer), pump(plain_reader, tls_writer, drop=True))

            front = await asyncio.start_server(relay, "127.0.0.1", 0, ssl=contexts[kind])
            writer.write(f"{front.sockets[0].getsockname()[1]}\n".encode())
            await writer.drain()
            await reader.read()  # until the test lets go
            front.close()
        except (OSError, ValueError):
            pass
        finally:
            writer.close()
            open_controls -= 1
            last_seen = time.monotonic()

    server = await asyncio.start_server(control, "127.0.0.1", 0)
    port_file = f"{folder}/front.port"
    with open(port_file + ".tmp", "w") as f:
        f.write(f"{server.sockets[0].getsockname()[1]}\n")
    os.replace(port_file + ".tmp", port_file)
    while open_controls or time.monotonic() - last_seen < IDLE_LIMIT:
        await asyncio.sleep(5)


def stop(folder):
    try:
        with open(f"{folder}/front.pid") as f:
            pid = int(f.read())
        # A front that ended without its stop left its ID, which another
        # process may have by now.
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if os.path.basename(__file__).encode() in f.read():
                os.kill(pid, signal.SIGTERM)
    except (OSError, ValueError):
        pass
    for name in ("front.pid", "front.port"):
        try:
            os.remove(f"{folder}/{name}")
        except OSError:
            pass


def start(folder):
    stop(folder)
    os.makedirs(folder, exist_ok=True)
    make_certificates(folder)
    child = os.fork()
    if child == 0:
        # Away from ctest's output, which ctest reads to its end.
        os.setsid()
        log = os.open(f"{folder}/front.log", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(log, 1)
        os.dup2(log, 2)
        with open(f"{folder}/front.pid", "w") as f:
            f.write(str(os.getpid()))
        asyncio.run(serve(folder))
        os._exit(0)
    for _ in range(200):
        if os.path.exists(f"{folder}/front.port"):
            return 0
        if os.waitpid(child, os.WNOHANG) != (0, 0):
            break
        time.sleep(0.05)
    print(f"the TLS front did not start; see {folder}/front.log", file=sys.stderr)
    return 1


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit("usage: tls_front.py start|stop DIR")
    sys.exit(start(sys.argv[2]) if sys.argv[1] == "start" else stop(sys.argv[2]) or 0)

"""SMTP submission peer for tests (run with /usr/bin/python3, which sees Debian's aiosmtpd).

Listens on 127.0.0.1, port chosen by the OS, and prints "PORT <n>" on standard output
once it accepts connections. Behaviour is chosen on the command line:

  --cert/--key FILE   certificate and key for STARTTLS (without them STARTTLS is not offered)
  --user/--password   the one login AUTH LOGIN / PLAIN accepts (AUTH only after STARTTLS)
  --no-auth           offer no AUTH at all (and accept mail without it)
  --auth-mechanism M  offer only these mechanisms, LOGIN and/or PLAIN (repeatable)
  --refuse ADDRESS    refuse this recipient with 550 (repeatable)
  --silent            accept connections and never say a word
  --mail-dir DIR      delivered messages: NNN.eml (as received) and NNN.json (decoded)
  --events FILE       one JSON line per command seen (never a password)

The decoding in NNN.json uses the standard library's e-mail parser, so tests check the
client's MIME encoding against an independent reader.
"""

import argparse
import asyncio
import email
import email.policy
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Recorder:
    def __init__(self, path):
        self.path = path

    def __call__(self, command, **data):
        if not self.path:
            return
        data["command"] = command
        with open(self.path, "a", encoding="utf-8") as out:
            out.write(json.dumps(data) + "\n")
            out.flush()
            os.fsync(out.fileno())


class Authenticator:
    def __init__(self, user, password, record):
        self.user = user.encode()
        self.password = password.encode()
        self.record = record

    def __call__(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == self.user
              and auth_data.password == self.password)
        self.record("AUTH", mechanism=mechanism, success=ok)
        return AuthResult(success=ok, handled=False)


def decode(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    parts = []
    defects = [str(d) for d in msg.defects]
    for part in msg.walk():
        defects.extend(str(d) for d in part.defects)
        if part.is_multipart():
            continue
        parts.append({
            "content_type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "transfer_encoding": part.get("Content-Transfer-Encoding"),
            "text": part.get_content(),
        })
    return {
        "content_type": msg.get_content_type(),
        "headers": [[name, str(value)] for name, value in msg.items()],
        "raw_headers": [[name, value] for name, value in msg.raw_items()],
        "parts": parts,
        "defects": defects,
    }


class Handler:
    def __init__(self, args, record):
        self.args = args
        self.record = record
        self.refused = {a.lower() for a in args.refuse}
        self.count = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        # With an EHLO hook the server leaves recording the greeting to the hook.
        session.host_name = hostname
        tls = server._tls_protocol is not None
        if self.args.no_auth:
            responses = [r for r in responses if not r.startswith("250-AUTH")]
        self.record("EHLO", tls=tls, offers=[r[4:] for r in responses])
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.record("MAIL", authenticated=bool(session.authenticated),
                    tls=server._tls_protocol is not None)
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.refused:
            self.record("RCPT", accepted=False)
            # Real servers echo the address; the client must not log it.
            return f"550 5.1.1 <{address}>: Recipient address rejected"
        self.record("RCPT", accepted=True)
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        raw = envelope.original_content or envelope.content
        if isinstance(raw, str):
            raw = raw.encode("utf-8", "surrogateescape")
        base = os.path.join(self.args.mail_dir, f"{self.count:03d}")
        info = decode(raw)
        info["mail_from"] = envelope.mail_from
        info["rcpt_tos"] = list(envelope.rcpt_tos)
        with open(base + ".eml.part", "wb") as out:
            out.write(raw)
        with open(base + ".json.part", "w", encoding="utf-8") as out:
            json.dump(info, out, ensure_ascii=False)
        os.replace(base + ".eml.part", base + ".eml")
        os.replace(base + ".json.part", base + ".json")
        self.record("DATA", file=base + ".eml")
        return "250 Message accepted for delivery"

    async def handle_QUIT(self, server, session, envelope):
        self.record("QUIT")
        return "221 Bye"


async def silent_client(reader, writer):
    try:
        while await reader.read(4096):
            pass
    finally:
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--no-auth", action="store_true")
    parser.add_argument("--auth-mechanism", action="append", default=[])
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--mail-dir", required=True)
    parser.add_argument("--events")
    args = parser.parse_args()
    record = Recorder(args.events)
    loop = asyncio.get_running_loop()

    if args.silent:
        server = await asyncio.start_server(silent_client, "127.0.0.1", 0)
    else:
        tls_context = None
        if args.cert:
            tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            tls_context.load_cert_chain(args.cert, args.key)
        handler = Handler(args, record)

        def factory():
            return SMTP(
                handler,
                hostname="peer.test",
                tls_context=tls_context,
                require_starttls=tls_context is not None,
                auth_required=not args.no_auth,
                auth_require_tls=True,
                authenticator=Authenticator(args.user, args.password, record),
                auth_exclude_mechanism=[m for m in ("LOGIN", "PLAIN")
                                        if args.auth_mechanism and m not in args.auth_mechanism],
                timeout=30,
                loop=loop,
            )

        server = await loop.create_server(factory, "127.0.0.1", 0)

    port = server.sockets[0].getsockname()[1]
    sys.stdout.write(f"PORT {port}\n")
    sys.stdout.flush()
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass

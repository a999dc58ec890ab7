#!/usr/bin/env python3
"""A mail server on loopback for the alert tests.

Modes: "starttls" (STARTTLS required before login, login required before mail), "plain"
(offers no STARTTLS at all) and "bad-greeting" (answers every connection with 554). Prints
its port on the first line of standard output, then serves until killed. Every message it
accepts is written to STATE/message-N.json; every login attempt to STATE/auth-N.json.
"""
import argparse
import asyncio
import json
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="starttls")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--state", required=True)
    parser.add_argument("--user", default="bot@example.com")
    parser.add_argument("--password", default="secret")
    args = parser.parse_args()
    counter = {"message": 0, "auth": 0}

    def record(kind, content):
        counter[kind] += 1
        path = os.path.join(args.state, "%s-%d.json" % (kind, counter[kind]))
        with open(path + ".tmp", "w") as out:
            json.dump(content, out)
        os.replace(path + ".tmp", path)

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            record("message", {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                               "data": envelope.original_content.decode("latin-1")})
            return "250 Message accepted"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == args.user.encode()
              and auth_data.password == args.password.encode())
        record("auth", {"mechanism": mechanism, "tls": session.ssl is not None, "success": ok})
        return AuthResult(success=ok, handled=False)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    if args.mode == "bad-greeting":
        async def refuse(reader, writer):
            writer.write(b"554 5.3.2 Not accepting connections\r\n")
            await writer.drain()
            try:
                await asyncio.wait_for(reader.read(1024), 5)
            except Exception:
                pass
            writer.close()
        server = loop.run_until_complete(asyncio.start_server(refuse, "127.0.0.1", 0))
    else:
        context = None
        if args.mode == "starttls":
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            context.load_cert_chain(args.cert, args.key)

        def factory():
            return SMTP(Handler(), hostname="localhost", tls_context=context,
                        require_starttls=context is not None, authenticator=authenticator,
                        auth_required=True, auth_require_tls=context is not None)
        server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0))
    print(server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A mail server on loopback for the alert tests.

Modes: "starttls" (STARTTLS required before login, login required before mail), "plain"
(offers no STARTTLS at all), "no-auth" (STARTTLS required, no login offered, mail accepted
without one), "refuse-starttls" (offers STARTTLS, then refuses it), "inject-after-starttls"
(answers STARTTLS with a second reply behind its go-ahead), and three that speak no
SMTP after the greeting: "bad-greeting" (greets with 554), "greeting-250" (greets with 250)
and "silent" (never says a word). Prints its port on the first line of standard output, then
serves until killed. Every message it accepts is written to STATE/message-N.json, every login
attempt to STATE/auth-N.json, every QUIT to STATE/quit-N.json; the last three modes write the
lines each connection sent to STATE/session-N.json when it ends.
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
    counter = {"message": 0, "auth": 0, "quit": 0, "session": 0}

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
    greetings = {"bad-greeting": b"554 5.3.2 Not accepting connections\r\n",
                 "greeting-250": b"250 localhost ESMTP\r\n", "silent": b""}
    if args.mode in greetings:
        async def converse(reader, writer):
            writer.write(greetings[args.mode])
            await writer.drain()
            lines = []
            try:
                while True:
                    line = await asyncio.wait_for(reader.readline(), 60)
                    if not line:
                        break
                    lines.append(line.decode("latin-1"))
                    if line.strip().upper() == b"QUIT":
                        writer.write(b"221 Bye\r\n")
                        await writer.drain()
                        break
            except Exception:
                pass
            record("session", {"lines": lines})
            writer.close()
        server = loop.run_until_complete(asyncio.start_server(converse, "127.0.0.1", 0))
    else:
        context = None
        if args.mode in ("starttls", "no-auth", "refuse-starttls", "inject-after-starttls"):
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            context.load_cert_chain(args.cert, args.key)
        with_login = args.mode != "no-auth"

        class Server(SMTP):
            async def smtp_QUIT(self, arg):
                record("quit", {"tls": self.session.ssl is not None})
                await super().smtp_QUIT(arg)

            async def smtp_STARTTLS(self, arg):
                if args.mode == "refuse-starttls":
                    await self.push("454 4.7.0 TLS not available due to temporary reason")
                    return
                if args.mode == "inject-after-starttls":
                    # A man in the middle's extra reply, to be read as if it came over TLS.
                    await self.push("220 Ready to start TLS\r\n250 injected")
                    return
                await super().smtp_STARTTLS(arg)

        def factory():
            return Server(Handler(), hostname="localhost", tls_context=context,
                          require_starttls=context is not None,
                          authenticator=authenticator if with_login else None,
                          auth_required=with_login, auth_require_tls=context is not None,
                          auth_exclude_mechanism=None if with_login else ["LOGIN", "PLAIN"])
        server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0))
    print(server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


if __name__ == "__main__":
    main()

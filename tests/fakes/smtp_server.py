#!/usr/bin/env python3
"""A mail server on loopback for the alert tests.

Modes: "starttls" (STARTTLS required before login, login required before mail), "plain"
(offers no STARTTLS at all), "no-auth" (STARTTLS required, no login offered, mail accepted
without one), "cram-md5" (as "starttls", with CRAM-MD5 the only login offered),
"cram-md5-plain" (CRAM-MD5 and PLAIN offered), "refuse-starttls" (offers STARTTLS, then
refuses it), "inject-after-starttls" (answers STARTTLS with a second reply behind its
go-ahead), three that speak no SMTP after the greeting: "bad-greeting" (greets with 554),
"greeting-250" (greets with 250) and "silent" (never says a word), and four that answer
as expected up to one reply, whose first four octets they send at once and then one more
octet every --trickle-every seconds for as long as the client stays: "trickle-greeting",
"trickle-ehlo", "trickle-starttls" and "trickle-mail" (MAIL FROM, over TLS after a login).
Prints its port on the first line of standard output, then serves until killed. Every
message it accepts is written to STATE/message-N.json, every login attempt to
STATE/auth-N.json, every QUIT to STATE/quit-N.json; the no-SMTP modes write the lines each
connection sent to STATE/session-N.json when it ends; the trickling modes write
STATE/trickle-N.json when they begin to trickle.
"""
import argparse
import asyncio
import hmac
import json
import os
import ssl

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="starttls")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--state", required=True)
    parser.add_argument("--user", default="bot@example.com")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--trickle-every", type=float, default=0.25)
    args = parser.parse_args()
    counter = {"message": 0, "auth": 0, "quit": 0, "session": 0, "trickle": 0}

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

    def tls_context():
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
        return context

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    # The dialogue of the trickling modes: the command each reply answers (none for the greeting).
    dialogue = [(None, b"220 localhost ESMTP\r\n"),
                (b"EHLO", b"250-localhost\r\n250 STARTTLS\r\n"),
                (b"STARTTLS", b"220 Ready to start TLS\r\n"),
                (b"EHLO", b"250-localhost\r\n250 AUTH PLAIN\r\n"),
                (b"AUTH", b"235 2.7.0 Authentication successful\r\n"),
                (b"MAIL", b"250 OK\r\n")]
    trickled = {"trickle-greeting": 0, "trickle-ehlo": 1, "trickle-starttls": 2, "trickle-mail": 5}
    greetings = {"bad-greeting": b"554 5.3.2 Not accepting connections\r\n",
                 "greeting-250": b"250 localhost ESMTP\r\n", "silent": b""}
    if args.mode in trickled:
        context = tls_context()

        async def trickle(reader, writer):
            try:
                for step, (command, reply) in enumerate(dialogue):
                    if command is not None:
                        line = await reader.readline()
                        if not line.upper().startswith(command):
                            break
                    if step == trickled[args.mode]:
                        writer.write(reply[:4])
                        await writer.drain()
                        record("trickle", {})
                        while not reader.at_eof() and not writer.is_closing():
                            await asyncio.sleep(args.trickle_every)
                            writer.write(b"x")
                            await writer.drain()
                        break
                    writer.write(reply)
                    await writer.drain()
                    if command == b"STARTTLS":
                        await writer.start_tls(context)
            except Exception:
                pass
            writer.close()
        server = loop.run_until_complete(asyncio.start_server(trickle, "127.0.0.1", 0))
    elif args.mode in greetings:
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
        if args.mode != "plain":
            context = tls_context()
        with_login = args.mode != "no-auth"
        excluded = {"no-auth": ["LOGIN", "PLAIN", "CRAM-MD5"], "cram-md5": ["LOGIN", "PLAIN"],
                    "cram-md5-plain": ["LOGIN"]}.get(args.mode, ["CRAM-MD5"])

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

            async def auth_CRAM__MD5(self, _, arguments):
                challenge = "<%d.%d@localhost>" % (os.getpid(), counter["auth"])
                answer = await self.challenge_auth(challenge)
                if answer is MISSING:
                    return AuthResult(success=False, handled=True)
                login, _, digest = answer.rpartition(b" ")
                expected = hmac.new(args.password.encode(), challenge.encode(), "md5").hexdigest().encode()
                ok = login == args.user.encode() and hmac.compare_digest(digest, expected)
                record("auth", {"mechanism": "CRAM-MD5", "tls": self.session.ssl is not None, "success": ok})
                return AuthResult(success=ok, handled=False)

        def factory():
            return Server(Handler(), hostname="localhost", tls_context=context,
                          require_starttls=context is not None,
                          authenticator=authenticator if with_login else None,
                          auth_required=with_login, auth_require_tls=context is not None,
                          auth_exclude_mechanism=excluded)
        server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0))
    print(server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


if __name__ == "__main__":
    main()

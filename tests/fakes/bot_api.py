#!/usr/bin/env python3
"""A Telegram Bot API stand-in on loopback, over HTTPS with the test's certificate.

Answers each method from a script (a JSON file: method name to a list of answers, each
{"status": N, "body": VALUE or "raw": TEXT, "location": URL, "hang": true, "trickle": SECONDS}; the
last answer of a list repeats; a method without answers gets {"ok": true, "result": {}}). A
trickled answer is written a byte at a time, spread evenly over that many seconds. As the real API
does, a sendMessage or editMessageText whose text is longer than 4,096 UTF-16 code units once its
HTML markup is parsed is refused, whatever the script says. Every request is appended to the log
file as one JSON line {"path", "content_type", "body"}. Prints its port on the first line of
standard output, then serves until killed.
"""
import argparse
import html
import http.server
import json
import re
import ssl
import threading
import time

TEXT_LIMIT = 4096
TOO_LONG = {"status": 400, "reason": "Bad Request",
            "body": {"ok": False, "error_code": 400, "description": "Bad Request: message is too long"}}


def too_long(method, body):
    """Whether the Bot API would refuse this message's text for its length."""
    if method not in ("sendMessage", "editMessageText"):
        return False
    try:
        payload = json.loads(body)
        text = payload.get("text", "")
    except (ValueError, AttributeError):
        return False
    if not isinstance(text, str):
        return False
    if payload.get("parse_mode") == "HTML":
        text = html.unescape(re.sub(r"<[^>]*>", "", text))
    return len(text.encode("utf-16-le", "surrogatepass")) // 2 > TEXT_LIMIT


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    with open(args.script) as source:
        script = json.load(source)
    lock = threading.Lock()
    taken = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8")
            method = self.path.rsplit("/", 1)[-1]
            with lock:
                with open(args.log, "a") as log:
                    log.write(json.dumps({"path": self.path, "content_type": self.headers.get("Content-Type"),
                                          "body": body}) + "\n")
                answers = script.get(method, [])
                index = taken.get(method, 0)
                taken[method] = index + 1
                answer = answers[min(index, len(answers) - 1)] if answers else {"body": {"ok": True, "result": {}}}
            if too_long(method, body):
                answer = TOO_LONG
            if answer.get("hang"):
                time.sleep(3600)
            payload = answer["raw"].encode() if "raw" in answer else json.dumps(answer.get("body")).encode()
            if "trickle" in answer:
                self.trickle(answer, payload)
                return
            self.send_response(answer.get("status", 200), answer.get("reason"))
            if "location" in answer:
                self.send_header("Location", answer["location"])
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def trickle(self, answer, payload):
            status = answer.get("status", 200)
            head = "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (
                status, answer.get("reason", "OK"), len(payload))
            data = head.encode() + payload
            pause = answer["trickle"] / len(data)
            try:
                for index in range(len(data)):
                    self.wfile.write(data[index:index + 1])
                    time.sleep(pause)
            except OSError:
                pass
            self.close_connection = True

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

"""A canned Chat Completions server on loopback for scripts/check-install.

Prints its base address on the first line of standard output, then serves until killed.
Only requests that carry the expected key are answered (401 otherwise), so a host that
sends the conversation anywhere else, or with another key, fails. A structured-output
request (the scope guardrail's checker) gets an "in scope" verdict; any other a greeting.

    model_server.py <expected-api-key>
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.headers.get("Authorization") != "Bearer " + sys.argv[1]:
            self.reply(401, {"error": {"message": "wrong key", "type": "invalid_request_error"}})
            return
        request = json.loads(body)
        if "response_format" in request:
            content = json.dumps({"is_in_scope": True, "reasoning": "saudação"})
        else:
            content = "Olá! Como posso ajudar?"
        self.reply(200, {
            "id": "chatcmpl-check", "object": "chat.completion", "created": 0, "model": request.get("model"),
            "choices": [{"index": 0, "finish_reason": "stop",
                         "message": {"role": "assistant", "content": content}}],
            "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
        })

    def reply(self, status, payload):
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("http://127.0.0.1:%d/v1" % server.server_address[1], flush=True)
server.serve_forever()

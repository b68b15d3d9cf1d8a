#pragma once
// A WebSocket server in a child process, for PyHttpServer: its threads are
// not the process's own. It answers each request with its params and each
// close frame with one. Header-only: the benchmarks link no test support.
namespace zuv::testing {

inline constexpr const char* kWsEchoServer = R"PY(
import base64, hashlib, struct

class Handler(Quiet):
    def frame(self, op, data):
        n = len(data)
        head = bytes([0x80 | op, n]) if n < 126 else bytes([0x80 | op, 126]) + struct.pack(">H", n)
        self.wfile.write(head + data)
        self.wfile.flush()
    def do_GET(self):
        key = self.headers["Sec-WebSocket-Key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", base64.b64encode(hashlib.sha1(key.encode()).digest()).decode())
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        while True:
            head = self.rfile.read(2)
            if len(head) < 2:
                return
            op, n = head[0] & 0x0f, head[1] & 0x7f
            if n == 126:
                n = struct.unpack(">H", self.rfile.read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.rfile.read(8))[0]
            mask = self.rfile.read(4)
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(n)))
            if op == 8:
                return self.frame(8, b"")
            if op == 1:
                msg = json.loads(data)
                self.frame(1, json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": msg["params"]}).encode())
)PY";

}  // namespace zuv::testing

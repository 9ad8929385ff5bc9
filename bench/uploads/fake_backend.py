#!/usr/bin/env python3
"""A stand-in backend for the upload bench: streams uploads to nowhere and
answers the transcription, summary, acknowledgement and profile calls.
  fake_backend.py PORT MODE   (MODE: complete | processing)
GET /stats answers {"fetches": n, "uploaded_bytes": n, "uploads": n}."""
import json, sys, threading, uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT, MODE = int(sys.argv[1]), sys.argv[2]
stats = {"fetches": 0, "uploaded_bytes": 0, "uploads": 0}
lock = threading.Lock()

def record(tid, status):
    r = {"id": tid, "status": status, "source_type": "meeting", "audio_duration_seconds": 10800.0,
         "summary_mode": "default", "utterances": []}
    if status == "completed":
        r["transcript_text"] = "local: a long meeting"
        r["utterances"] = [{"speaker_key": "local", "text": "a long meeting"}]
    return r

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def reply(self, body, status=200):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def drain(self):
        n = 0
        if self.headers.get("transfer-encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    break
                while size:
                    got = len(self.rfile.read(min(size, 1 << 20)))
                    size -= got; n += got
                self.rfile.readline()
        else:
            left = int(self.headers.get("content-length") or 0)
            while left:
                got = len(self.rfile.read(min(left, 1 << 20)))
                if not got:
                    break
                left -= got; n += got
        return n
    def do_GET(self):
        p = self.path
        if p == "/stats":
            with lock:
                return self.reply(stats)
        if p.endswith("/app-user"):
            return self.reply({"id": str(uuid.uuid4()).upper(), "created_at": "2026-01-01T00:00:00Z",
                               "updated_at": "2026-01-01T00:00:00Z", "built_in_default_summary_prompt": "Summarize."})
        if "/transcriptions/" in p:
            with lock:
                stats["fetches"] += 1
            return self.reply(record(p.rsplit("/", 1)[1], "completed" if MODE == "complete" else "processing"))
        self.reply({"error": "not found"}, 404)
    def do_POST(self):
        p = self.path
        n = self.drain()
        if p.endswith("/transcriptions"):
            with lock:
                stats["uploaded_bytes"] += n; stats["uploads"] += 1
            return self.reply(record(str(uuid.uuid4()).upper(), "queued"))
        if p.endswith("/summary"):
            return self.reply({"summary_text": "A long meeting."})
        self.reply({})
    def do_PATCH(self):
        self.drain()
        self.do_GET()

ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()

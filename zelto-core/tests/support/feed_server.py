#!/usr/bin/env python3
# A release server on the loopback for the update tests: HTTPS with a test
# authority's certificate, serving the files of one folder. Prints the port,
# then serves until killed. Paths with a meaning of their own:
#   /stall/...     holds the request open without answering
#   /plain/<url>   redirects to the given address (a http:// one, say)
import http.server
import os
import ssl
import sys
import time
import urllib.parse

root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        path = urllib.parse.unquote(self.path.split('?', 1)[0])
        with open(os.path.join(root, 'requests.log'), 'a') as log:
            log.write(path + '\n')
        if path.startswith('/stall/'):
            time.sleep(3600)
            return
        if path.startswith('/plain/'):
            self.send_response(302)
            self.send_header('Location', path[len('/plain/'):])
            self.end_headers()
            return
        file = os.path.normpath(os.path.join(root, path.lstrip('/')))
        if not file.startswith(root) or not os.path.isfile(file):
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        with open(file, 'rb') as f:
            body = f.read()
        self.send_response(200)
        self.send_header('Content-Type', 'application/octet-stream')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()

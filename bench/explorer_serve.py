#!/usr/bin/env python3
"""The results explorer through `zelto serve`, on a scan job of 5,000,000 found
files that a scan goes on adding to (zelto-serve-filled --made): one client
asks for first pages of results (every file, by name, date, size; one folder;
a text), each a new query nothing cached answers, while another asks for the
job's status over and over, as the page does during a scan. Prints each
results answer's time and the status answer times (median, 99th percentile,
longest): a status answer waits for whatever holds the job's mutex.

    bench/explorer_serve.py [zelto-serve-filled] [files] [added per second] [rounds]

Ends with status 1 when the longest status answer is 50 ms or more.
"""
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, '..', 'build', 'release', 'bench', 'zelto-serve-filled')
FILES = int(sys.argv[2]) if len(sys.argv) > 2 else 5_000_000
RATE = int(sys.argv[3]) if len(sys.argv) > 3 else 20_000
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
STATUS_LIMIT_MS = 50.0


class Client:
    """One kept-alive connection to the server's request address."""

    def __init__(self, url):
        rest = url.split('://', 1)[1]
        hostport, query = rest.split('/?token=', 1)
        host, port = hostport.split(':')
        self.token = query
        self.conn = http.client.HTTPConnection(host, int(port), timeout=600)

    def rpc(self, method, params):
        body = json.dumps(params).encode()
        self.conn.request('POST', '/rpc/' + method, body,
                          {'X-Zelto-Token': self.token, 'Content-Type': 'application/json'})
        answer = self.conn.getresponse()
        data = answer.read()
        if answer.status != 200:
            raise RuntimeError(f'{method}: {answer.status} {data[:200]!r}')
        return json.loads(data)


def main():
    home = tempfile.mkdtemp(prefix='zelto-bench-serve-')
    env = dict(os.environ, HOME=home, ZELTO_CONFIG_DIR=home)
    print(f'making a job of {FILES:,} files, {RATE:,} more a second ...', flush=True)
    server = subprocess.Popen([SERVER, '--made', str(FILES), str(RATE)], stdout=subprocess.PIPE, env=env, text=True)
    try:
        url = server.stdout.readline().strip()
        if not url.startswith('http'):
            raise RuntimeError('the server printed no address')
        queries = []
        for r in range(ROUNDS):
            # A new query each round: min_size differs, so nothing cached answers it.
            for name, q in [('every file by name', {'sort': 'name'}),
                            ('every file by date', {'sort': 'date'}),
                            ('every file by size', {'sort': 'size'}),
                            ('one folder by name', {'sort': 'name', 'folder': 'Users/ana'}),
                            ('text "img_1" by name', {'sort': 'name', 'query': 'img_1'})]:
                queries.append((name, dict(q, min_size=r + 1, limit=200)))

        status_ms = []
        stop = threading.Event()

        def poll():
            c = Client(url)
            while not stop.is_set():
                t0 = time.perf_counter()
                c.rpc('status', {'job': 'j1'})
                status_ms.append((time.perf_counter() - t0) * 1000)
                time.sleep(0.02)

        poller = threading.Thread(target=poll)
        client = Client(url)
        first = client.rpc('status', {'job': 'j1'})['found']
        poller.start()
        results = {}
        for name, q in queries:
            t0 = time.perf_counter()
            answer = client.rpc('results', {'job': 'j1', 'query': q})
            ms = (time.perf_counter() - t0) * 1000
            results.setdefault(name, []).append(ms)
            print(f'  results, {name:<22} {ms:8.0f} ms  ({answer["total"]:,} files)', flush=True)
        stop.set()
        poller.join()
        last = client.rpc('status', {'job': 'j1'})['found']
    finally:
        server.terminate()
        server.wait()

    print(f'files: {first:,} at the start, {last:,} at the end (the scan added {last - first:,})')
    print(f'load average at the end: {os.getloadavg()[0]:.1f}')
    for name, times in results.items():
        print(f'results, {name:<22} median {statistics.median(times):8.0f} ms  longest {max(times):8.0f} ms')
    status_ms.sort()
    p99 = status_ms[min(len(status_ms) - 1, int(len(status_ms) * 0.99))]
    longest = status_ms[-1]
    print(f'status: {len(status_ms)} answers, median {statistics.median(status_ms):.2f} ms, '
          f'99th percentile {p99:.2f} ms, longest {longest:.2f} ms (target: under {STATUS_LIMIT_MS:.0f} ms)')
    return 0 if longest < STATUS_LIMIT_MS else 1


if __name__ == '__main__':
    sys.exit(main())

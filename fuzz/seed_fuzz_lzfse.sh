#!/usr/bin/env bash
# Seeds the LZFSE decoder's fuzz corpus with small streams of the tests'
# independent encoder: raw, LZVN and entropy-coded blocks, each after the two
# bytes of output length the target reads first.
set -euo pipefail
out=$1
PYTHONPATH="$(dirname "$0")/../zelto-core/tests/support" python3 - "$out" <<'PY'
import sys, apple_codecs as a
out = sys.argv[1]
text = a.sample(5, 6000)
for name, plan in {"raw": [("raw", None)], "lzvn": [("lzvn", None)], "fse": [("fse", None)],
                   "mixed": [("fse", 2000), ("raw", 100), ("lzvn", None)]}.items():
    cap = (len(text) + 15) // 16
    with open(f"{out}/seed-{name}", "wb") as f:
        f.write(bytes([cap >> 8, cap & 255]) + a.lzfse_encode(text, plan))
PY

#!/usr/bin/env bash
# Seeds the ADC decoder's fuzz corpus with streams of the tests' independent
# encoder, each after the two bytes of output length the target reads first.
set -euo pipefail
out=$1
PYTHONPATH="$(dirname "$0")/../zelto-core/tests/support" python3 - "$out" <<'PY'
import sys, apple_codecs as a
out = sys.argv[1]
for i, data in enumerate([a.sample(6, 3000), b"ab" * 300, bytes(range(256)) * 2]):
    cap = (len(data) + 3) // 4
    with open(f"{out}/seed-{i}", "wb") as f:
        f.write(bytes([cap >> 8, cap & 255]) + a.adc_encode(data))
PY

#!/bin/sh
# Builds the AAC test streams with ffmpeg's encoder: make_aac.sh <output>. Half
# a second of each setting, as ADTS (every frame behind a header that gives its
# profile, sampling rate, channels and length), all in one file: every
# sampling rate's band tables, one to eight channels, a loud noise (large
# values: the escape codebook), a tone with clicks (short windows, temporal
# noise shaping), a low rate (noise and intensity bands) and the Main profile
# on a steady tone (its predictors in use).
set -eu
out=$1
dir=$(dirname "$out")
tone="aevalsrc=exprs='0.4*sin(2*PI*440*t)+0.3*(random(0)-0.5)*lt(mod(t\,0.3)\,0.02)+0.05*sin(2*PI*(200+3000*t)*t)':s=48000:d=0.5"
noise="anoisesrc=d=0.5:c=pink:r=48000:a=0.8"
steady="sine=frequency=1000:sample_rate=48000:d=0.5"
i=0
set --
for enc in "0 -ac 2 -b:a 128k" "1 -ac 2 -b:a 320k" "0 -ar 44100 -ac 1 -b:a 64k" "0 -ar 8000 -ac 1" \
    "0 -ar 11025 -ac 1" "0 -ar 16000 -ac 2 -b:a 32k" "0 -ar 22050 -ac 2" "0 -ar 24000 -ac 2" \
    "0 -ar 32000 -ac 2" "0 -ar 64000 -ac 2" "0 -ar 96000 -ac 2" "0 -ac 4" "0 -ac 5" "0 -ac 6" "0 -ac 8" \
    "0 -ac 2 -b:a 24k -aac_pns 1 -aac_is 1" "2 -ac 1 -b:a 96k -profile:a aac_main -aac_pred 1"; do
  # shellcheck disable=SC2086
  set -- "$@" -map ${enc%% *}:a ${enc#* } -c:a aac -strict -2 -f adts "$dir/part$i.aac"
  i=$((i + 1))
done
ffmpeg -nostdin -v error -y -f lavfi -i "$tone" -f lavfi -i "$noise" -f lavfi -i "$steady" "$@"
j=0
: > "$out"
while [ $j -lt $i ]; do cat "$dir/part$j.aac" >> "$out"; j=$((j + 1)); done

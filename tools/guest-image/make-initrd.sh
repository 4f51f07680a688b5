#!/bin/sh
# make-initrd.sh STAGE_DIR OUTPUT [lz4]: packs STAGE_DIR as a gzip-compressed (or LZ4-compressed,
# in the legacy frame Linux unpacks) newc cpio archive, owned by root, in a stable order and
# without inode numbers, so that equal inputs give equal images.
set -eu
stage=$1
output=$2
compression=${3:-gzip}
mkdir -p "$(dirname "$output")"
tmp="$output.tmp"
(cd "$stage" && find . -mindepth 1 -print | LC_ALL=C sort | cpio -o -H newc -R 0:0 --reproducible --quiet) |
    if [ "$compression" = lz4 ]; then lz4 -l -9 -q; else gzip -9n; fi > "$tmp"
mv "$tmp" "$output"

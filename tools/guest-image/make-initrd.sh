#!/bin/sh
# make-initrd.sh STAGE_DIR OUTPUT: packs STAGE_DIR as a gzip-compressed newc cpio archive,
# owned by root, in a stable order and without inode numbers, so that equal inputs give equal
# images.
set -eu
stage=$1
output=$2
mkdir -p "$(dirname "$output")"
tmp="$output.tmp"
(cd "$stage" && find . -mindepth 1 -print | LC_ALL=C sort | cpio -o -H newc -R 0:0 --reproducible --quiet) | gzip -9n > "$tmp"
mv "$tmp" "$output"

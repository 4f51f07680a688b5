#!/bin/sh
# make-qemu-image.sh SOURCE_DIR WORK_DIR OUTPUT_DIR PROGRAM...
# The real VM's image: Debian's kernel (the package linux-image-amd64 points at, fetched once into
# a cache folder of the user's and unpacked into WORK_DIR, never installed) as OUTPUT_DIR/vmlinux, and an initrd with its
# modules, the project's guest programs, and the programs of qemu-packages.list with the libraries
# they load, as OUTPUT_DIR/initrd.cpio.gz. Equal inputs give an equal image.
set -eu
src=$1
work=$2
out=$3
shift 3

# The kernel package is fetched once for every build folder of this user (the test build and `make
# run`'s build each make an image).
debs=${KESTRELVANE_DEB_CACHE:-${XDG_CACHE_HOME:-${HOME:-$work}/.cache}/kestrelvane/debs}
mkdir -p "$debs" "$out" "$work"
# Without the package source the image is left out, and the rest of the build goes on: the hosted
# VM needs none of it, and the QEMU tests skip themselves when the image is missing.
left_out() {
    echo "make-qemu-image: the QEMU image is left out: $1; build it once the package source is reachable" \
        "(cmake --build <build folder> --target guest-image-qemu)" >&2
    rm -f "$out/vmlinux" "$out/initrd.cpio.gz"
    exit 0
}
package=$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }' || true)
[ -n "$package" ] || left_out "the package source names no kernel package behind linux-image-amd64"
deb=$(ls "$debs/${package}_"*.deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
    # Fetched beside the cache and moved in whole: a cut download is never taken for the package.
    fetch=$(mktemp -d "$debs/fetch.XXXXXX")
    (cd "$fetch" && apt-get -qq -o APT::Sandbox::User=root download "$package" >/dev/null 2>&1) || {
        rm -rf "$fetch"
        left_out "Debian's kernel package $package could not be downloaded"
    }
    mv "$fetch/${package}_"*.deb "$debs/"
    rm -rf "$fetch"
    deb=$(ls "$debs/${package}_"*.deb | head -n 1)
fi
kernel_root=$work/kernel
rm -rf "$kernel_root"
dpkg -x "$deb" "$kernel_root"
version=${package#linux-image-}

stage=$work/root
rm -rf "$stage"
mkdir -p "$stage/usr/bin" "$stage/usr/sbin" "$stage/usr/lib64" "$stage/usr/libexec/kestrelvane" \
    "$stage/usr/lib/modules/$version" "$stage/proc" "$stage/sys" "$stage/dev" "$stage/run" "$stage/tmp" \
    "$stage/mnt" "$stage/etc"
for link in bin sbin lib lib64; do
    ln -s "usr/$link" "$stage/$link"
done

# A file from the host at the same path in the image (merged /usr), with the libraries it loads.
copy_with_libraries() {
    local file target
    file=$1
    case $file in
        /bin/* | /sbin/* | /lib/* | /lib64/*) file=/usr$file ;;
    esac
    [ -e "$stage$file" ] || [ -L "$stage$file" ] && return 0
    mkdir -p "$stage$(dirname "$file")"
    if [ -L "$file" ]; then
        target=$(readlink -f "$file")
        copy_with_libraries "$target"
        ln -s "$target" "$stage$file"
        return 0
    fi
    cp -p "$file" "$stage$file"
    copy_libraries "$file"
}

copy_libraries() {
    local library
    ldd "$1" 2>/dev/null | awk '/=> \// { print $3 } /^\t\/lib/ { print $1 }' | while read -r library; do
        copy_with_libraries "$library"
    done
}

# Left out: xfs_scrub checks a mounted xfs online, which nothing in the guest does, and it alone
# loads ICU, a third of the image and of its unpacking at each start.
left_out_programs='xfs_scrub xfs_scrub_all'
sed 's/#.*//' "$src/qemu-packages.list" | tr -s ' \t' '\n' | grep -v '^$' | while read -r pkg; do
    dpkg -L "$pkg" | grep -E '^(/usr)?/s?bin/' | while read -r file; do
        case " $left_out_programs " in *" $(basename "$file") "*) continue ;; esac
        [ -f "$file" ] && copy_with_libraries "$file"
    done
done
ln -sf /usr/bin/dash "$stage/usr/bin/sh"
# Debian names awk through an alternatives link in /etc; the image has no alternatives.
ln -sf mawk "$stage/usr/bin/awk"
# What the programs read at run time besides their libraries: the terminal descriptions PhotoRec's
# screen library looks up even when it is driven by its command line.
dpkg -L ncurses-base | grep '/terminfo/' | while read -r file; do
    [ -f "$file" ] && copy_with_libraries "$file"
done
# The recovery program, the project's guest programs and /init.
cp "$src/kestrelvane-recover" "$stage/usr/libexec/kestrelvane/kestrelvane-recover"
for program in "$@"; do
    copy_libraries "$program"
    cp "$program" "$stage/usr/bin/$(basename "$program")"
done
cp "$src/init" "$stage/init"
chmod 0755 "$stage/init"
# LVM without udev and without dmeventd's monitoring (of snapshots and mirrors): the VM has
# neither, and a volume group whose monitoring fails to start fails its activation.
mkdir -p "$stage/etc/lvm"
printf 'activation {\n\tudev_sync = 0\n\tudev_rules = 0\n\tmonitoring = 0\n}\n' > "$stage/etc/lvm/lvm.conf"
echo "root:x:0:0:root:/:/bin/sh" > "$stage/etc/passwd"
echo "root:x:0:" > "$stage/etc/group"

# The modules, with what they need, as modprobe finds them in the unpacked package.
modules=$kernel_root/lib/modules/$version
cp "$modules/modules.order" "$modules/modules.builtin" "$modules/modules.builtin.modinfo" \
    "$stage/lib/modules/$version/" 2>/dev/null || true
depmod -b "$kernel_root" "$version"
sed 's/#.*//' "$src/qemu-modules.list" | tr -s ' \t' '\n' | grep -v '^$' > "$work/modules"
while read -r module; do
    modprobe -d "$kernel_root" -S "$version" --show-depends "$module" > "$work/module-files"
    awk '$1 == "insmod" { print $2 }' "$work/module-files" | while read -r ko; do
        relative=${ko#"$kernel_root"}
        mkdir -p "$stage$(dirname "$relative")"
        cp "$ko" "$stage$relative"
    done
done < "$work/modules"
depmod -b "$stage" "$version"
sed 's/#.*//' "$src/qemu-start-modules.list" | tr -s ' \t' '\n' | grep -v '^$' > "$stage/etc/kestrelvane-modules"

# Stable times, so equal inputs give equal archives.
find "$stage" -exec touch -h -d @0 {} +
# LZ4 (the legacy frame the kernel reads): under emulation the kernel unpacks it in a fraction of
# the time gzip takes. The file keeps the name the engine looks for.
sh "$src/make-initrd.sh" "$stage" "$out/initrd.cpio.gz" lz4
# The kernel unpacked from its XZ-compressed boot image: QEMU starts it at its PVH entry, and under
# emulation the kernel's own unpacking of itself took longer than the rest of its start.
vmlinuz=$kernel_root/boot/vmlinuz-$version
offset=$(LC_ALL=C grep -abo "$(printf '\3757zXZ')" "$vmlinuz" | head -n 1 | cut -d: -f1)
[ -n "$offset" ] || { echo "make-qemu-image: no XZ payload in $vmlinuz" >&2; exit 1; }
# The payload is followed by the boot image's own tail, which is not part of the stream.
tail -c +"$((offset + 1))" "$vmlinuz" | xz -dc --single-stream > "$out/vmlinux.tmp"
[ "$(head -c 4 "$out/vmlinux.tmp" | od -An -c | tr -d ' ')" = "177ELF" ] ||
    { echo "make-qemu-image: $vmlinuz did not unpack to a kernel" >&2; exit 1; }
mv "$out/vmlinux.tmp" "$out/vmlinux"

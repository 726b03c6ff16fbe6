#!/usr/bin/env bash
# Runs the filesystem blob store's suites (its C++ tests and the Python cases
# marked fs_store) with every temporary directory, and so every blob root, on
# another file system: tmpfs, overlayfs (as in every container) or a
# journaled ext4 image (mkfs.ext4 defaults, loop-mounted). The mount lives
# in a private mount namespace of this run: `unshare -m` as root, `unshare
# -rm` (a user namespace) otherwise; the ext4 image needs root. Where the
# file system cannot be had, it says why on a line "skipped: ..." and
# succeeds. Uses build/ (or KELTO_BUILD_DIR) as built by scripts/build.sh and
# the server in KELTO_TEST_PG_URL.
#   scripts/fs-blob-suites.sh tmpfs|overlayfs|ext4
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?tmpfs, overlayfs or ext4}
build=${KELTO_BUILD_DIR:-build}

skip() {
  echo "skipped: $kind: $*"
  exit 0
}

if [[ ${KELTO_FS_SUITES_INSIDE:-} != 1 ]]; then
  case $kind in tmpfs | overlayfs | ext4) ;; *) echo "unknown file system: $kind" >&2; exit 2 ;; esac
  command -v unshare >/dev/null || skip "no unshare program"
  if [[ $(id -u) == 0 ]]; then ns=(unshare -m --propagation private); else ns=(unshare -rm); fi
  [[ $kind != ext4 || $(id -u) == 0 ]] || skip "a loop-mounted image needs root"
  "${ns[@]}" true 2>/dev/null || skip "no private mount namespace here ($("${ns[@]}" true 2>&1 | head -1))"
  # Scratch (the image, overlayfs' layers) on the disk the machine runs on.
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelto-fs-$kind.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  status=0
  KELTO_FS_SUITES_INSIDE=1 KELTO_FS_SCRATCH=$scratch "${ns[@]}" bash "$0" "$kind" || status=$?
  exit "$status"
fi

# Inside the namespace: mount, then run the suites with TMPDIR there.
scratch=$KELTO_FS_SCRATCH
mnt=$scratch/mnt
mkdir -p "$mnt"
case $kind in
  tmpfs)
    mount -t tmpfs -o size=4g tmpfs "$mnt" 2>"$scratch/err" || skip "mount -t tmpfs: $(cat "$scratch/err")"
    ;;
  overlayfs)
    mkdir -p "$scratch"/{lower,upper,work}
    mount -t overlay overlay -o "lowerdir=$scratch/lower,upperdir=$scratch/upper,workdir=$scratch/work" "$mnt" \
      2>"$scratch/err" || skip "mount -t overlay: $(cat "$scratch/err")"
    ;;
  ext4)
    command -v mkfs.ext4 >/dev/null || skip "no mkfs.ext4"
    truncate -s 4G "$scratch/image"
    mkfs.ext4 -q -F "$scratch/image" >"$scratch/err" 2>&1 || skip "mkfs.ext4: $(cat "$scratch/err")"
    mount -o loop "$scratch/image" "$mnt" 2>"$scratch/err" || skip "mount -o loop: $(cat "$scratch/err")"
    ;;
esac
echo "$kind: $(findmnt -n -o FSTYPE,OPTIONS --target "$mnt")"
export TMPDIR=$mnt
status=0
ctest --test-dir "$build" --output-on-failure --parallel 4 --timeout 600 \
  -R '^(FsBlobTest\.|Filesystem/BlobConformance\.)' || status=1
/usr/bin/python3 -m pytest -q -p no:cacheprovider -m fs_store tests/python/test_blob.py || status=1
exit "$status"

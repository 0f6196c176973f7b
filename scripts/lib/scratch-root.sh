# Sourced by the scripts that run Tolvan against a system root of their own.
#
# As root, that root cannot live in the clone: a clone sits in its user's
# home, and the trust rules refuse every machine-wide path below a folder a
# user owns, as they must. It lives in /var/tmp instead (root's sticky
# folder, which the rules accept on the way, on the root volume, which keeps
# set-user-ID bits), at a name fixed per build folder so that a build keeps
# its compiled-in root from run to run, and it is made afresh and removed by
# each run. Without root the root stays in the build folder: the tests that
# would need it skip.

# scratch_root_path BUILD_DIR: the system root a build of BUILD_DIR uses.
scratch_root_path() {
  local build_dir
  build_dir=$(realpath -m -- "$1")
  if [ "$(id -u)" != 0 ]; then
    printf '%s/sysroot\n' "$build_dir"
    return
  fi
  printf '/var/tmp/tolvan-root-%s\n' "$(printf '%s' "$build_dir" | sha256sum | cut -c1-16)"
}

# scratch_root_make ROOT: an empty folder at ROOT, root's and 0755. What an
# earlier run that was killed left there is removed; anything at that name
# that is not such a leftover (a link, someone else's folder) is refused.
scratch_root_make() {
  local root=$1
  case $root in /var/tmp/tolvan-root-*) ;; *) mkdir -p -- "$root"; return ;; esac
  if [ -e "$root" ] || [ -L "$root" ]; then
    if [ -L "$root" ] || [ ! -d "$root" ] || [ "$(stat -c %u -- "$root")" != 0 ]; then
      echo "$root is in the way and is not a system root a run of ours left:" \
        "$(stat -c '%F, owner %U, mode %a' -- "$root"); remove it and run again" >&2
      return 1
    fi
    rm -rf --one-file-system -- "$root"
  fi
  mkdir -m 0755 -- "$root"
}

# scratch_root_remove ROOT: removes a root scratch_root_make made.
scratch_root_remove() {
  case $1 in /var/tmp/tolvan-root-*) ;; *) return 0 ;; esac
  if [ -d "$1" ] && [ ! -L "$1" ]; then rm -rf --one-file-system -- "$1"; fi
}

# give_back_to_owner FOLDER...: what root made in a clone that a user owns
# goes back to that user, so that the clone's owner can read, rebuild and
# remove it (dpkg-buildpackage's clean walks the whole tree). Links are
# changed themselves, never followed.
give_back_to_owner() {
  local top owner
  top=$(git rev-parse --show-toplevel 2>/dev/null || pwd)
  owner=$(stat -c %u:%g -- "$top")
  [ "$(id -u)" = 0 ] && [ "${owner%%:*}" != 0 ] || return 0
  local folder
  for folder in "$@"; do
    if [ -e "$folder" ]; then chown -R -h -P --from=0 "$owner" -- "$folder"; fi
  done
}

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

# _var_tmp_folder KIND BUILD_DIR: /var/tmp/tolvan-KIND-<hash of the build
# folder's path>, the same name for the same build from run to run.
_var_tmp_folder() {
  printf '/var/tmp/tolvan-%s-%s\n' "$1" \
    "$(realpath -m -- "$2" | tr -d '\n' | sha256sum | cut -c1-16)"
}

# scratch_root_path BUILD_DIR: the system root a build of BUILD_DIR uses.
scratch_root_path() {
  if [ "$(id -u)" != 0 ]; then
    printf '%s/sysroot\n' "$(realpath -m -- "$1")"
  else
    _var_tmp_folder root "$1"
  fi
}

# scratch_folder_make FOLDER: an empty folder at FOLDER, root's and 0755.
# What an earlier run that was killed left there is removed; anything at
# that name that is not such a leftover (a link, someone else's folder) is
# refused.
scratch_folder_make() {
  local folder=$1
  if [ -e "$folder" ] || [ -L "$folder" ]; then
    if [ -L "$folder" ] || [ ! -d "$folder" ] || [ "$(stat -c %u -- "$folder")" != 0 ]; then
      echo "$folder is in the way and is not a folder a run of ours left:" \
        "$(stat -c '%F, owner %U, mode %a' -- "$folder"); remove it and run again" >&2
      return 1
    fi
    rm -rf --one-file-system -- "$folder"
  fi
  mkdir -m 0755 -- "$folder"
}

# scratch_root_make ROOT: the system root, empty (scratch_folder_make).
scratch_root_make() {
  case $1 in /var/tmp/tolvan-root-*) scratch_folder_make "$1" ;; *) mkdir -p -- "$1" ;; esac
}

# scratch_root_remove ROOT: removes a root scratch_root_make made.
scratch_root_remove() {
  case $1 in /var/tmp/tolvan-root-*) ;; *) return 0 ;; esac
  if [ -d "$1" ] && [ ! -L "$1" ]; then rm -rf --one-file-system -- "$1"; fi
}

# The build folder as the tests see it. Throwaway users run the build's
# programs and the tests make homes and scratch roots inside it, so its path
# must be one those users may enter and the trust rules accept: a clone in a
# home folder is neither (Debian 12 makes homes 0700, and its user owns
# them). As root, the build folder is mounted (bind) at
# /var/tmp/tolvan-build-<hash of its path> for the run, root's while it is
# mounted, and configured there, so that every path compiled into it names
# the mount; it is unmounted and given back at the end. Without root the
# build folder is used where it is.

# build_mount_path BUILD_DIR: where the build is configured.
build_mount_path() {
  if [ "$(id -u)" != 0 ]; then
    realpath -m -- "$1"
  else
    _var_tmp_folder build "$1"
  fi
}

# build_mount_make BUILD_DIR MOUNT: the build folder, made if missing and
# taken by root, mounted at MOUNT (which build_mount_path gave).
build_mount_make() {
  local build_dir=$1 mount=$2
  mkdir -p -- "$build_dir"
  [ "$(realpath -m -- "$build_dir")" != "$mount" ] || return 0
  build_mount_remove "$mount"
  scratch_folder_make "$mount" || return 1
  chown -R -h -P 0:0 -- "$build_dir"
  chmod 0755 -- "$build_dir"
  mount --bind -- "$build_dir" "$mount"
}

# build_mount_remove MOUNT: unmounts and removes what build_mount_make made.
build_mount_remove() {
  case $1 in /var/tmp/tolvan-build-*) ;; *) return 0 ;; esac
  while mountpoint -q -- "$1"; do umount -- "$1" || return 1; done
  if [ -d "$1" ] && [ ! -L "$1" ]; then rmdir -- "$1"; fi
}

# give_back_to_owner FOLDER...: what root made in a clone that a user owns
# goes back to that user, so that the clone's owner can read, rebuild and
# remove it (dpkg-buildpackage's clean walks the whole tree). Links are
# changed themselves, never followed.
give_back_to_owner() {
  local top owner
  top=$(pwd)
  owner=$(stat -c %u:%g -- "$top")
  [ "$(id -u)" = 0 ] && [ "${owner%%:*}" != 0 ] || return 0
  local folder
  for folder in "$@"; do
    if [ -e "$folder" ]; then chown -R -h -P --from=0 "$owner" -- "$folder"; fi
  done
}

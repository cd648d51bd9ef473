#!/usr/bin/env bash
# cmake --install into a private root (DESTDIR), again and again, as upgrades
# do: the configuration files that the operator edited in between are kept as
# they are, removed ones come back, and each shipped default lies beside them
# under <prefix>/share/supervision, as shipped.
#   install_keeps_config.sh <build directory>
set -euo pipefail
# shellcheck source=scripts/build_dir_arg.sh
. "$(dirname "$0")/../scripts/build_dir_arg.sh"
build_dir_arg "$@"
top=$(cd "$(dirname "$0")/.." && pwd)
prefix=/usr/local
# <installed file> <shipped default> <source>
configs=(
  "/etc/vantrel.json $prefix/share/supervision/vantrel.json $top/deploy/vantrel.json"
  "/etc/comrouterd/policy.json $prefix/share/supervision/comrouterd/policy.json $top/platform/com/policy.json"
)

work=$(mktemp -d "${TMPDIR:-/tmp}/install-config.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir "$root"
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}
install_build() { # <what>
  DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || {
    fail "$1: cmake --install:"
    cat "$work/install.log"
    exit 1
  }
}
# Each installed file holds <expected> (shipped: its source; edited: the
# operator's copy in $work), and each default what was shipped.
check() { # <what> shipped|edited
  local installed shipped source expected
  for entry in "${configs[@]}"; do
    read -r installed shipped source <<<"$entry"
    expected=$source
    [ "$2" = shipped ] || expected=$work/edited.${installed##*/}
    cmp -s "$root$installed" "$expected" || fail "$1: $installed does not hold the $2 file"
    cmp -s "$root$shipped" "$source" || fail "$1: $shipped is not the shipped default"
  done
}

install_build "first install"
check "first install" shipped

# The operator edits every file (a user added to the policy, another level).
for entry in "${configs[@]}"; do
  read -r installed _ _ <<<"$entry"
  printf '{ "edited by": "the operator" }\n' >"$root$installed"
  cp "$root$installed" "$work/edited.${installed##*/}"
done
install_build "install over edited files"
check "install over edited files" edited
for entry in "${configs[@]}"; do
  read -r installed _ _ <<<"$entry"
  grep -qF "Kept: $root$installed" "$work/install.log" || fail "the install does not say that it kept $installed"
  rm "$root$installed"
done

install_build "install where the files were removed"
check "install where the files were removed" shipped

[ "$failed" -eq 0 ] && echo "every install keeps the configuration files it finds"
exit "$failed"

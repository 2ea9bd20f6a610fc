#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses what landed there as a user would:
# the files in their places, the installed programs running, every man page rendering, the
# completions loading, and a project of its own building against the libraries' CMake
# package and reading a DAT file written by the installed sample-world generator.
#   install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR [CONSUMER_FLAGS]
set -euo pipefail

build=$1
consumer=$2
flags=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

fail() {
  echo "install_test: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log" >&2; fail "install failed"; }

# The files, by their GNU install directories.
libdir=$(cd "$prefix" && ls -d lib*/ | head -n 1)
libdir=${libdir%/}
for f in bin/kestrand bin/kestrand-worldgen bin/kestrand-tree \
  share/man/man1/kestrand.1.gz share/man/man1/kestrand-worldgen.1.gz share/man/man1/kestrand-tree.1.gz \
  share/bash-completion/completions/kestrand share/bash-completion/completions/kestrand-worldgen \
  share/bash-completion/completions/kestrand-tree \
  share/doc/kestrand/copyright share/doc/kestrand/changelog.gz \
  include/tarnwick/common/record_reader.hpp include/tarnwick/dat/dat_database.hpp \
  include/tarnwick/dat/archive/rpk_reader.hpp include/tarnwick/manifest/manifest.hpp; do
  [[ -f $prefix/$f ]] || fail "missing $f"
done
for f in libtarnwick_common.a libtarnwick_dat.a libtarnwick_manifest.a \
  cmake/tarnwick/tarnwickConfig.cmake cmake/tarnwick/tarnwickConfigVersion.cmake cmake/tarnwick/tarnwickTargets.cmake; do
  [[ -f $prefix/$libdir/$f ]] || fail "missing $libdir/$f"
done
[[ -x $prefix/bin/kestrand && -x $prefix/bin/kestrand-worldgen ]] || fail "programs not executable"
# Every installed program comes with its page and its completions, and answers --version.
for program in "$prefix"/bin/*; do
  name=$(basename "$program")
  [[ -f $prefix/share/man/man1/$name.1.gz ]] || fail "no man page for $name"
  [[ -f $prefix/share/bash-completion/completions/$name ]] || fail "no completions for $name"
  "$program" --version >/dev/null || fail "$name --version fails"
done
# Nothing of the build's own: no tests, benchmarks, the sample-world library or the tool's core.
unexpected=$(cd "$prefix" && find . -type f | grep -E 'test|bench|worldgen\.a|kestrand_core' || true)
[[ -z $unexpected ]] || fail "unexpected files installed: $unexpected"

# The installed programs run, and the pages carry their versions.
version=$("$prefix/bin/kestrand" --version)
[[ $version == "tarnwick-tools "* ]] || fail "kestrand --version printed '$version'"
# grep reads to the end (no -q) so that the writer never meets a closed pipe under pipefail.
"$prefix/bin/kestrand" --help | grep -- '--output DIR' >/dev/null || fail "kestrand --help lacks --output"
"$prefix/bin/kestrand-worldgen" --version | grep '^kestrand-worldgen ' >/dev/null || fail "kestrand-worldgen --version"

# Every page renders without warnings and holds the hand-written sections.
for page in "$prefix"/share/man/man1/*.1.gz; do
  name=$(basename "$page" .1.gz)
  text=$(MANWIDTH=100 LC_ALL=C.UTF-8 MAN_KEEP_FORMATTING=0 man --warnings -l "$page" 2>"$tmp/man.err" | col -b)
  [[ ! -s $tmp/man.err ]] || { cat "$tmp/man.err" >&2; fail "man -l $name warns"; }
  grep -q "^NAME" <<<"$text" || fail "$name: no NAME"
  grep -q "^ *$name - " <<<"$text" || fail "$name: NAME does not name $name"
  grep -q "^SEE ALSO" <<<"$text" || fail "$name: no SEE ALSO"
  grep -q -- "${version##* }" <<<"$text" || fail "$name: page lacks the version ${version##* }"
done
kestrand_page=$(LC_ALL=C.UTF-8 man -l "$prefix/share/man/man1/kestrand.1.gz" | col -b)
for section in "OUTPUT TREE" ENVIRONMENT "EXIT STATUS" OPTIONS; do
  grep -q "^$section" <<<"$kestrand_page" || fail "kestrand page lacks $section"
done
for var in SOURCE_DATE_EPOCH KESTRAND_PROGRESS KESTRAND_LOG KESTRAND_LOG_STYLE --boot-landblock --manifest-version; do
  grep -q -- "$var" <<<"$kestrand_page" || fail "kestrand page does not mention $var"
done

# The completions load into bash and offer the programs' options and value kinds.
complete_line() {  # complete_line PROGRAM WORDS... -> the candidates for the last word
  local program=$1
  shift
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1/share/bash-completion/completions/$2"
    PATH=$1/bin:$PATH
    shift 2
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    fn=$(complete -p "${COMP_WORDS[0]}" | sed -E "s/.*-F ([^ ]+) .*/\1/")
    "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' _ "$prefix" "$program" "$@"
}
options=$(complete_line kestrand kestrand --)
for o in --input --eor-portal --eor-cell --eor-local --boot-landblock --manifest-version --output --help --version; do
  grep -qx -- "$o" <<<"$options" || fail "completion of kestrand -- lacks $o (got: $options)"
done
[[ $(complete_line kestrand kestrand --manifest-version '') == $'1\n2' ]] || fail "completion of --manifest-version"
[[ $(complete_line kestrand-worldgen kestrand-worldgen --scale '') == $'tiny\ndemo\nfull' ]] || fail "completion of --scale"
complete_line kestrand-worldgen kestrand-worldgen --s | grep -x -- --seed >/dev/null || fail "completion of kestrand-worldgen --s"
[[ $(complete_line kestrand-tree kestrand-tree p) == $'prune\npublish\npull' ]] || fail "completion of kestrand-tree commands"
complete_line kestrand-tree kestrand-tree verify --q | grep -x -- --quick >/dev/null || fail "completion of kestrand-tree verify --q"
complete_line kestrand-tree kestrand-tree --region x diff --u | grep -x -- --upload-list >/dev/null ||
  fail "completion of kestrand-tree diff --u after a global option"
[[ $(complete_line kestrand-tree kestrand-tree publish --links '') == $'keep\nskip' ]] || fail "completion of --links"

# A project of a user's own, against the installed package only.
generated=$("$prefix/bin/kestrand-worldgen" --scale tiny --seed 3 --out "$tmp/world")
cmake -S "$consumer" -B "$tmp/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$tmp/consumer.log" 2>&1 ||
  { cat "$tmp/consumer.log" >&2; fail "consumer project does not configure"; }
cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log" >&2; fail "consumer project does not build"; }
summary=$("$tmp/consumer/dat_summary" "$tmp/world/client_portal.dat")
files=$(sed -n 's/^ *client_portal\.dat *\([0-9]*\) files.*/\1/p' <<<"$generated")
[[ $summary =~ ^([0-9]+)\ files,\ iteration\ [0-9]+,\ first\ [0-9a-f]{64}$ ]] || fail "consumer printed '$summary'"
[[ ${BASH_REMATCH[1]} == "$files" && -n $files ]] || fail "consumer read ${BASH_REMATCH[1]} files, the generator wrote '$files'"
echo "install_test: $summary"

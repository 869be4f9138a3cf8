#!/usr/bin/env bash
# `cmake --install` into a new prefix puts each file where its user looks:
# the program, the manual page, the completion scripts (each one answering
# `quorvell re<TAB>` in its shell) and the README; the program runs from there.
#   check_install.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/scratch.sh"

cmake --install "$BUILD" --prefix "$D/prefix" >/dev/null
P=$D/prefix
got=$(cd "$P" && find . -type f | sort)
want=$(printf '%s\n' ./bin/quorvell ./share/bash-completion/completions/quorvell ./share/doc/quorvell/README.md \
  ./share/fish/vendor_completions.d/quorvell.fish ./share/man/man1/quorvell.1 ./share/zsh/site-functions/_quorvell)
[ "$got" = "$want" ] || fail "installed files:"$'\n'"$got"$'\n'"wanted:"$'\n'"$want"

mkdir "$D/home"
export HOME=$D/home
cd "$D/home"
version=$(env -i HOME="$HOME" PATH="$P/bin:/usr/bin:/bin" quorvell version 2>&1)
[[ $version == "quorvell "[0-9]* ]] || fail "quorvell version printed: $version"

# Each shell on its own, as a new one finds the script.
bash_words=$(env -i HOME="$HOME" PATH="$P/bin:/usr/bin:/bin" bash --noprofile --norc -c '
  source "$1"
  COMP_WORDS=(quorvell re); COMP_CWORD=1; _quorvell
  printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$P/share/bash-completion/completions/quorvell")
[ "$bash_words" = $'read\nreply' ] || fail "bash completes 'quorvell re' as: $bash_words"

if command -v fish >/dev/null; then
  fish_words=$(env -i HOME="$HOME" PATH="$P/bin:/usr/bin:/bin" XDG_DATA_DIRS="$P/share" \
    fish -c 'complete -C "quorvell re"' | cut -f1 | sort)
  [ "$fish_words" = $'read\nreply' ] || fail "fish completes 'quorvell re' as: $fish_words"
fi

# zsh's completion widgets need a terminal; what the installed file answers
# is checked by loading it from fpath as compinit would and asking it
# through stand-ins for the functions of the completion system.
if command -v zsh >/dev/null; then
  zsh_words=$(env -i HOME="$HOME" PATH="$P/bin:/usr/bin:/bin" zsh -f -c '
    fpath=("$1" $fpath)
    autoload -Uz _quorvell
    compdef() { :; }
    compset() { :; }
    # The completion system keeps the candidates that start with the word.
    _describe() { local -a c; local x; c=("${(@P)4}")
      for x in "${c[@]%%:*}"; do [[ $x == ${words[CURRENT]}* ]] && print -r -- $x; done; return 0; }
    compadd() { local x; shift; for x; do [[ $x == ${words[CURRENT]}* ]] && print -r -- $x; done; return 0; }
    _files() { :; }
    words=(quorvell re); CURRENT=2
    _quorvell' _ "$P/share/zsh/site-functions" | sort)
  [ "$zsh_words" = $'read\nreply' ] || fail "zsh completes 'quorvell re' as: $zsh_words"
fi
echo "installed into a prefix: files, version and completions as expected"

# bash completion for the zt-tools programs: their options, the values of
# --format, files for the options that name one, and directories for the
# operand.  Installed once as zt-tools and linked under each program's
# name, which is where bash-completion looks for it.
#
# A new option goes into _zt_options; an option that takes a file into
# _zt_file_options; an option with fixed values into _zt_values.

declare -gA _zt_options=(
  [zt-check]="--json"
  [zt-fix]="-y --yes --drop-partial --drop-extra --delete-temporaries --dry-run --quiet"
  [zt-sort]="--drop-partial --drop-extra --delete-temporaries --dry-run --quiet"
  [zt-export]="--format --output --latest --drop-extra"
  [zt-import]="--format --input --latest --replace --ignore-changes --dry-run --quiet"
)
declare -gA _zt_values=(
  [zt-export --format]="jsonl csv"
  [zt-import --format]="jsonl csv"
)
_zt_file_options=" --output --input --latest "

_zt_tools() {
  local program=${1##*/} cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  # Nothing after -- is an option.
  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == -- ]]; then
      _zt_directories "$cur"
      return
    fi
  done

  # --format=VALUE as one word (bash splits at = only when told to).
  local option=$prev value=$cur
  if [[ $cur == --*=* ]]; then
    option=${cur%%=*} value=${cur#*=}
  elif [[ $cur == = && $prev == --* ]]; then
    value=
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    option=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  local values=${_zt_values[$program $option]-}
  if [[ -n $values ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$values" -- "$value")
    return
  fi
  if [[ $_zt_file_options == *" $option "* && -n ${_zt_options[$program]-} &&
        " ${_zt_options[$program]} " == *" $option "* ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$value")
    return
  fi

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "${_zt_options[$program]-} --help --version --" -- "$cur")
    return
  fi
  _zt_directories "$cur"
}

# The operand: a database directory.
_zt_directories() {
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -d -- "$1")
}

complete -F _zt_tools zt-check zt-fix zt-sort zt-export zt-import

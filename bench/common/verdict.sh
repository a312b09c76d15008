# Shared by the benchmark scripts: one line per figure that has a target, in the form
# `make bench-check` collects:
#   figure: NAME = VALUE (target OP LIMIT) holds|misses
# OP is <= or >=; VALUE and LIMIT are numbers (ratios against a floor of the same run).
verdict() {
  local name=$1 value=$2 op=$3 limit=$4 result
  result=$(awk -v v="$value" -v op="$op" -v l="$limit" \
    'BEGIN { ok = (op == "<=") ? (v <= l) : (v >= l); print (ok ? "holds" : "misses") }')
  echo "figure: $name = $value (target $op $limit) $result"
}

# Passes a benchmark program's output through and adds a figure for each of its lines
# "LABEL ... ratio VALUE (target OP LIMIT)", named PREFIX/LABEL (the words before the
# numbers, joined by dashes).
verdicts_of() {
  local prefix=$1 line label value op limit
  while IFS= read -r line; do
    echo "$line"
    if [[ $line =~ ^([^0-9]*[^0-9\ ]).*ratio\ ([0-9.]+)\ \(target\ ([<>]=)\ ([0-9.]+)\) ]]; then
      label=$(echo "${BASH_REMATCH[1]}" | sed -E 's/[ ,]+/-/g')
      value=${BASH_REMATCH[2]} op=${BASH_REMATCH[3]} limit=${BASH_REMATCH[4]}
      verdict "$prefix/$label" "$value" "$op" "$limit"
    fi
  done
}

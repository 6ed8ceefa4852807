# Sourced by the page benchmarks' run scripts: build_page BUILD_DIR builds the web desktop into dist/
# for the site of that build, with the build's settings exported to what the script runs next.
build_page() {
  cd "$(dirname "${BASH_SOURCE[0]}")/../../web"
  [ -d node_modules ] || npm ci --no-audit --no-fund
  set -a
  . "$1/web-settings.env"
  set +a
  npm run --silent build >/dev/null
}

# Sourced by the registry benchmarks: the test images as `dir:` layouts (one gzip layer of
# random bytes), made once under $fixtures and kept, so nothing is recompressed between runs.

# The directory of the layout of `mb` megabytes, made when missing.
layout() {
  local mb=$1 dir=$fixtures/image-${1}mb
  if [ ! -f "$dir/manifest.json" ]; then
    echo "building the ${mb} MB image in $dir (once)" >&2
    rm -rf "$dir" && mkdir -p "$dir/work"
    head -c "${mb}M" /dev/urandom >"$dir/work/random"
    tar -C "$dir/work" -cf "$dir/layer.tar" random
    local diff=$(sha256sum "$dir/layer.tar" | cut -d' ' -f1)
    gzip -1 -n -c "$dir/layer.tar" >"$dir/layer.gz"
    local layer=$(sha256sum "$dir/layer.gz" | cut -d' ' -f1) size=$(stat -c %s "$dir/layer.gz")
    printf '{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":["sha256:%s"]}}' \
      "$diff" >"$dir/config"
    local config=$(sha256sum "$dir/config" | cut -d' ' -f1) csize=$(stat -c %s "$dir/config")
    mv "$dir/layer.gz" "$dir/$layer"
    mv "$dir/config" "$dir/$config"
    rm -rf "$dir/work" "$dir/layer.tar"
    printf 'Directory Transport Version: 1.1\n' >"$dir/version"
    printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%s},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"sha256:%s","size":%s}]}' \
      "$config" "$csize" "$layer" "$size" >"$dir/manifest.json"
  fi
  echo "$dir"
}

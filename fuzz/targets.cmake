# The libFuzzer targets. To add one, write fuzz/<name>_fuzz.cpp (defining
# LLVMFuzzerTestOneInput), put its seed inputs in fuzz/<name>-seeds/ and add one line here:
#   vq_fuzz(<name> MAX_LEN <bytes> SOURCES <files under src/, globs allowed> [LIBS <targets>]
#           [DICT <file in fuzz/>] [OPTIONS <libFuzzer flags, overriding scripts/fuzz's>]
#           [RUNS <inputs the CTest run tries, default 20000>]
#           [SPLIT <n: the inputs as n tests fuzz-<name>-<seed> of RUNS/n, seeds 1 to n>]
#           [SECONDS <when the CTest run stops trying new inputs, default 20>])
# Name only the files a target links: each is compiled again with the sanitisers, the dearest
# compile of the build. src/base is always linked in. LIBS are imported targets found in
# fuzz/CMakeLists.txt (add a find_package or pkg_check_modules there for a new library). The
# main build compiles every target with clang in <build>/fuzz and registers a CTest test
# fuzz-<name> (label fuzz) that tries a fixed, seeded number of inputs; by hand:
# scripts/fuzz <name> [seconds].
vq_fuzz(avatar MAX_LEN 65536 SOURCES avatar/bmp.cpp avatar/decode.cpp avatar/gif.cpp
        avatar/jpeg.cpp avatar/png.cpp avatar/scale.cpp avatar/tiff.cpp
        avatar/webp.cpp LIBS PkgConfig::IMAGE_CODECS ZLIB::ZLIB RUNS 3000)
vq_fuzz(http_multipart MAX_LEN 65536 DICT http.dict
        SOURCES http/cookie.cpp http/header.cpp http/multipart.cpp http/request.cpp http/respond.cpp
                http/url.cpp
        LIBS Boost::url Boost::stacktrace_backtrace nlohmann_json::nlohmann_json)
vq_fuzz(http_request MAX_LEN 65536 DICT http.dict
        SOURCES http/cookie.cpp http/header.cpp http/multipart.cpp http/url.cpp http/wire.cpp
        LIBS Boost::url Boost::stacktrace_backtrace nlohmann_json::nlohmann_json)
vq_fuzz(markdown MAX_LEN 4096 DICT markdown.dict RUNS 4000 SPLIT 2 OPTIONS -timeout=5 -rss_limit_mb=1024
        SOURCES markdown/*.cpp highlight/highlight.cpp highlight/lexer.cpp
        highlight/token_types.cpp html/html.cpp http/sniff.cpp util/cache.cpp
        LIBS PkgConfig::CMARK_GFM PkgConfig::GUMBO PkgConfig::RE2 Boost::url
        KF5::SyntaxHighlighting)
vq_fuzz(patch MAX_LEN 8192 SOURCES gitcmd/patch_meta.cpp gitcmd/patch_binary.cpp LIBS ZLIB::ZLIB)
# Its inputs expand up to the parser's size bound (see pipeline_fuzz.cpp), a few ms each, so
# the test tries fewer.
vq_fuzz(pipeline MAX_LEN 65536 SOURCES ci/pipeline.cpp util/format.cpp DICT pipeline.dict
        LIBS PkgConfig::RE2 RUNS 6000 SPLIT 2)
vq_fuzz(push MAX_LEN 8192 SOURCES ci/push.cpp gitcmd/capture.cpp)
vq_fuzz(webauthn MAX_LEN 4096 SOURCES webauthn/cbor.cpp webauthn/cose.cpp webauthn/webauthn.cpp
        LIBS PkgConfig::CBOR OpenSSL::Crypto nlohmann_json::nlohmann_json Boost::url)
vq_fuzz(registry MAX_LEN 16384 SOURCES web/registry_parse.cpp
        LIBS OpenSSL::Crypto nlohmann_json::nlohmann_json)

# The least a small file costs through any FUSE file system here, beside the volume directly.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
kv_bench(NAME bench_fuse_floor SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuse_floor_bench.cpp LIBS PkgConfig::FUSE3)

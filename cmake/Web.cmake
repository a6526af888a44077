# The web module (web/), built by Debian's emscripten in a build folder of
# its own, <build>/web, as part of this build, and its tests: the engine's
# kernel tests and golden runs under node, the module's types, and the page
# in headless Chromium driven by puppeteer-core (web/test, `npm ci` by
# install-deps).
include(ExternalProject)
find_program(EMXX em++ REQUIRED)
find_program(NODE node REQUIRED)
find_program(CHROMIUM chromium REQUIRED)
get_filename_component(emscripten ${EMXX} REALPATH)
get_filename_component(emscripten ${emscripten} DIRECTORY)

set(WEB_BUILD ${CMAKE_BINARY_DIR}/web)
ExternalProject_Add(ondel_web
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/web
  BINARY_DIR ${WEB_BUILD}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${emscripten}/cmake/Modules/Platform/Emscripten.cmake
             -DCMAKE_BUILD_TYPE=Release -DONDEL_WERROR=${ONDEL_WERROR} -DONDEL_VERSION=${PROJECT_VERSION}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)

# node 20 loads a .wasm beside emscripten's JavaScript only without fetch.
set(NODE_RUN ${NODE} --no-experimental-fetch)
foreach(build kernel_tests kernel_tests_simd)
  add_test(NAME web.${build} COMMAND ${NODE_RUN} ${WEB_BUILD}/${build}.js --gtest_filter=Kernels/*:StepKernels.*)
endforeach()

# The golden runs' pictures, laid out natively (node cannot decode the
# built-in JPEG), then run through the module under node.
add_executable(web_golden_runs ${PROJECT_SOURCE_DIR}/tests/web_golden_runs.cpp)
target_link_libraries(web_golden_runs PRIVATE ondel_animation)
target_include_directories(web_golden_runs PRIVATE ${PROJECT_SOURCE_DIR}/tests)
set(WEB_GOLDEN ${CMAKE_BINARY_DIR}/web-golden)
add_test(NAME web.golden_runs_written COMMAND web_golden_runs ${WEB_GOLDEN})
add_test(NAME web.golden_runs COMMAND ${NODE} ${PROJECT_SOURCE_DIR}/web/test/golden.test.mjs ${WEB_BUILD}/site ${WEB_GOLDEN})
set_tests_properties(web.golden_runs_written PROPERTIES FIXTURES_SETUP web_golden)
set_tests_properties(web.golden_runs PROPERTIES FIXTURES_REQUIRED web_golden)

# Known frames through the module against ondel-render over a lossless
# video of them (made by the ffmpeg program).
add_test(NAME web.video_frames COMMAND ${NODE} ${PROJECT_SOURCE_DIR}/web/test/video_frames.test.mjs ${WEB_BUILD}/site
  $<TARGET_FILE:ondel-render> ${CMAKE_BINARY_DIR}/web-video-frames)

# ondel.js and page.js against ondel.d.ts, by TypeScript's compiler from
# web/test's packages.
add_test(NAME web.types COMMAND ${NODE} ${PROJECT_SOURCE_DIR}/web/test/typecheck.mjs ${CMAKE_BINARY_DIR}/web-types)

# The page in Chromium, from a server of the test's own on 127.0.0.1.
add_test(NAME web.page COMMAND ${NODE} ${PROJECT_SOURCE_DIR}/web/test/page.test.mjs ${WEB_BUILD}/site
  $<TARGET_FILE:ondel-render> ${CHROMIUM})
set_tests_properties(web.page PROPERTIES TIMEOUT 600 RUN_SERIAL ON)

# Videos in Chromium: a playing <video> against ondel-render over the same
# file, motion's drops, seeks, a MediaStream and the page's picker.
add_test(NAME web.video COMMAND ${NODE} ${PROJECT_SOURCE_DIR}/web/test/video.test.mjs ${WEB_BUILD}/site
  $<TARGET_FILE:ondel-render> ${CHROMIUM} ${CMAKE_BINARY_DIR}/web-video)
# Water attached to an element of a page, in Chromium.
add_test(NAME web.element COMMAND ${NODE} ${PROJECT_SOURCE_DIR}/web/test/element.test.mjs ${WEB_BUILD}/site ${CHROMIUM})
set_tests_properties(web.video web.element PROPERTIES TIMEOUT 600 RUN_SERIAL ON)

# The npm package: packed, installed into an empty project and imported by
# name under node, by TypeScript and from a page bundled by esbuild.
add_test(NAME web.package COMMAND ${NODE} ${PROJECT_SOURCE_DIR}/web/test/package.test.mjs ${WEB_BUILD}/package
  ${WEB_GOLDEN} ${CHROMIUM} ${CMAKE_BINARY_DIR}/web-package)
set_tests_properties(web.package PROPERTIES TIMEOUT 600 RUN_SERIAL ON FIXTURES_REQUIRED web_golden)

# SPDX-License-Identifier: Apache-2.0
# The fuzz targets and what each compiles: included by tests/fuzz/ (the
# libFuzzer builds of ./run fuzz) and by tests/ (the seed checks of every test
# run), each with its own ferrow_fuzz_target(NAME SOURCES ... [LIBS ...]).
# `root` is the source tree's top.
set(FUZZ_HOST_RUNTIME ${root}/host/runtime.cpp ${root}/host/runtimeerror.cpp
                      ${root}/host/tasks.cpp)
ferrow_fuzz_target(replyassembler SOURCES ${root}/ferrow/core/replyassembler.cpp)
ferrow_fuzz_target(listing SOURCES ${root}/ferrow/core/listingparse.cpp ${FUZZ_HOST_RUNTIME})
ferrow_fuzz_target(listingformats SOURCES ${root}/ferrow/core/listingformats.cpp)
ferrow_fuzz_target(dataarguments SOURCES ${root}/ferrow/core/dataarguments.cpp ${FUZZ_HOST_RUNTIME}
                   LIBS Qt6::Network)
ferrow_fuzz_target(ftpurl SOURCES ${root}/apps/ferrow/ftpurl.cpp)
ferrow_fuzz_target(netrc SOURCES ${root}/apps/ferrow/netrc.cpp)

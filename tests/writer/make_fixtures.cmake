# Writes the stream fixtures with mxpeg-write at test time, so that no large
# binary lives in the repository. Run as: cmake -DWRITER=<mxpeg-write> -DDIR=<dir> -P
if(NOT WRITER OR NOT DIR)
  message(FATAL_ERROR "WRITER and DIR must be set")
endif()
file(MAKE_DIRECTORY ${DIR})

function(write_fixture name)
  execute_process(COMMAND ${WRITER} ${ARGN} ${DIR}/${name}.mxg
                  RESULT_VARIABLE result ERROR_VARIABLE log)
  if(NOT result EQUAL 0 OR NOT EXISTS ${DIR}/${name}.mxg)
    message(FATAL_ERROR "mxpeg-write failed for ${name}: ${log}")
  endif()
  file(WRITE ${DIR}/${name}.log "${log}")
endfunction()

# name                        arguments (the canvas JPEGs are the expected pictures)
write_fixture(s64x48_420      --size 64x48 --frames 8 --http --canvas ${DIR}/s64x48_420_)
write_fixture(s100x70_420     --size 100x70 --frames 8 --quality 60 --canvas ${DIR}/s100x70_420_)
write_fixture(s100x70_422     --size 100x70 --frames 4 --mode 422 --canvas ${DIR}/s100x70_422_)
write_fixture(s640x480_420    --size 640x480 --frames 20 --full-interval 10 --http
                              --canvas ${DIR}/s640x480_420_)
write_fixture(s1280x960_420   --size 1280x960 --frames 10 --objects 5)
write_fixture(s1920x1080_420  --size 1920x1080 --frames 10 --objects 8)
write_fixture(s1920x1080_422  --size 1920x1080 --frames 3 --mode 422 --canvas ${DIR}/s1920x1080_422_)

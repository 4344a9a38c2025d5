# ORVO_SANITIZE=address: ASan with UBSan; thread: TSan. Every finding is
# fatal: UBSan does not recover, ASan and TSan fail the process.
if(NOT ORVO_SANITIZE)
  return()
elseif(ORVO_SANITIZE STREQUAL "address")
  set(ORVO_SANITIZER_FLAGS -fsanitize=address,undefined)
elseif(ORVO_SANITIZE STREQUAL "thread")
  set(ORVO_SANITIZER_FLAGS -fsanitize=thread)
else()
  message(FATAL_ERROR "ORVO_SANITIZE is address or thread, not ${ORVO_SANITIZE}")
endif()
add_compile_options(${ORVO_SANITIZER_FLAGS} -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(${ORVO_SANITIZER_FLAGS})

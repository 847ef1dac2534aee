# Embeds build-time data into the program as C++ sources under ${CMAKE_BINARY_DIR}/generated.
# Each area that needs generated data adds one vq_generate_* step here.

set(VQ_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${VQ_GENERATED_DIR})

# A file turned into a byte array: vq_embed_file(<symbol> <input> <output.cpp>)
function(vq_embed_file symbol input output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DSYMBOL=${symbol} -DINPUT=${input} -DOUTPUT=${output}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    VERBATIM)
endfunction()

vq_embed_file(vq_ca_bundle ${VQ_CA_BUNDLE} ${VQ_GENERATED_DIR}/ca_bundle.cpp)
set(VQ_GENERATED_SOURCES ${VQ_GENERATED_DIR}/ca_bundle.cpp)

# Further generators (page assets, icon group) append to VQ_GENERATED_SOURCES in files of their own.
file(GLOB _vq_generators CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/generate_*.cmake)
foreach(g ${_vq_generators})
  include(${g})
endforeach()

function(vq_attach_generated target)
  target_sources(${target} PRIVATE ${VQ_GENERATED_SOURCES})
endfunction()

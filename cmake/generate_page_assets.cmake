# The page files (the page folder that config/app.json names, relative to config/: ui/), compressed
# and laid out in a perfect-hash map by tools/page_assets_gen.cpp.
# vq_page_assets(<function> <folder> <output.cpp>) makes such a table from any folder (the tests use
# it for pages of their own).

add_executable(vq_page_assets_gen ${CMAKE_SOURCE_DIR}/tools/page_assets_gen.cpp)
target_include_directories(vq_page_assets_gen PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vq_page_assets_gen PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
set_target_properties(vq_page_assets_gen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

function(vq_page_assets function folder output)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${folder}/*)
  add_custom_command(
    OUTPUT ${output}
    COMMAND vq_page_assets_gen ${folder} ${output} ${function}
    DEPENDS vq_page_assets_gen ${_files}
    COMMENT "Embedding the page files of ${folder}"
    VERBATIM)
endfunction()

file(READ ${CMAKE_SOURCE_DIR}/config/app.json _vq_app_config)
string(JSON _vq_page_folder GET "${_vq_app_config}" page_folder)
get_filename_component(_vq_page_dir "${CMAKE_SOURCE_DIR}/config/${_vq_page_folder}" ABSOLUTE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/config/app.json)
vq_page_assets(page_assets ${_vq_page_dir} ${VQ_GENERATED_DIR}/page_assets.cpp)
list(APPEND VQ_GENERATED_SOURCES ${VQ_GENERATED_DIR}/page_assets.cpp)

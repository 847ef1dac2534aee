# The program's icon group (the 32, 128 and 256 pixel images of icons/icon.ico), embedded so that the
# default window icon can be loaded from the program itself.
vq_embed_file(vq_icon_group_32512 ${CMAKE_SOURCE_DIR}/icons/icon.ico ${VQ_GENERATED_DIR}/icon_group.cpp)
list(APPEND VQ_GENERATED_SOURCES ${VQ_GENERATED_DIR}/icon_group.cpp)

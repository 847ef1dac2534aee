# The access table's sources: the page's capability (config/) and the shell's catalogue of its core
# plugins' permissions. Both are embedded as they stand and resolved into the table at start-up.
vq_embed_file(vq_capability_main ${CMAKE_SOURCE_DIR}/config/capabilities/main.json
              ${VQ_GENERATED_DIR}/capability_main.cpp)
vq_embed_file(vq_permission_catalogue ${CMAKE_SOURCE_DIR}/src/context/permissions.json
              ${VQ_GENERATED_DIR}/permission_catalogue.cpp)
list(APPEND VQ_GENERATED_SOURCES ${VQ_GENERATED_DIR}/capability_main.cpp
     ${VQ_GENERATED_DIR}/permission_catalogue.cpp)

# The application configuration (config/app.json), embedded as it stands and read at start-up.
vq_embed_file(vq_app_config ${CMAKE_SOURCE_DIR}/config/app.json ${VQ_GENERATED_DIR}/app_config.cpp)
list(APPEND VQ_GENERATED_SOURCES ${VQ_GENERATED_DIR}/app_config.cpp)

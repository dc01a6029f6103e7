# Who may do what: both services as their own user on a bus configured like
# the system bus with the project's policy files, and peers as recorder,
# control and unprivileged users. Runs as root (it makes the users).
if(TARGET recindexer-indexerd AND TARGET recindexer-storaged AND TARGET recindexer-tool)
  # The installed policy directory, as the build has it.
  set(_policy_dir ${CMAKE_CURRENT_BINARY_DIR}/system.d)
  foreach(_policy indexerd/com.quor.Indexer.conf storaged/com.quor.Storage.conf
          com.quor.recording.RecordingControl.conf recindexer-events.conf)
    get_filename_component(_name ${_policy} NAME)
    configure_file(${PROJECT_SOURCE_DIR}/services/${_policy} ${_policy_dir}/${_name} COPYONLY)
  endforeach()

  add_executable(trust_peer trust_peer.cpp)
  target_link_libraries(trust_peer PRIVATE recindexer PkgConfig::GLIB recindexer_options)

  recindexer_add_test(test_trust SOURCES test_trust.cpp support/system_bus.cpp LIBS recindexer_testchildren)
  add_dependencies(test_trust trust_peer recindexer-indexerd recindexer-storaged recindexer-tool)
  target_compile_definitions(test_trust PRIVATE
    RECTEST_POLICY_DIR="${_policy_dir}"
    RECTEST_TRUST_PEER="$<TARGET_FILE:trust_peer>"
    RECTEST_INDEXERD="$<TARGET_FILE:recindexer-indexerd>"
    RECTEST_STORAGED="$<TARGET_FILE:recindexer-storaged>"
    RECTEST_TOOL="$<TARGET_FILE:recindexer-tool>")
endif()

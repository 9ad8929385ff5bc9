# kestrova_info_dictionary(<target>): writes "Info.json", the application's
# information dictionary, next to the target's binary (installed into the data
# folder, share/kestrova). AppConfiguration::load() reads it; every key it lacks takes its default.
function(kestrova_info_dictionary target)
  set(_content "{\n  \"CFBundleName\": \"Kestrova\",\n  \"CFBundleIdentifier\": \"com.corvanlab.kestrova\",\n  \"CFBundleShortVersionString\": \"${PROJECT_VERSION}\"\n}\n")
  file(GENERATE OUTPUT "$<TARGET_FILE_DIR:${target}>/Info.json" CONTENT "${_content}")
  install(FILES "$<TARGET_FILE_DIR:${target}>/Info.json" DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrova)
endfunction()

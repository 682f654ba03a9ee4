# The program as it is installed: `cmake --install BUILD [--prefix DIR]
# --strip` lays out one folder (dist/Tovan/ unless DIR is given) in which
# the app finds tovan-helper beside it and the helper finds tovan-core and
# the rule sets in rules/ beside itself.
install(TARGETS tovan-app tovan-helper RUNTIME DESTINATION .)

# The test core stands in for the real one until that is shipped. A build
# that pins the shipped core's digest gets no core here: the helper would
# refuse this one. Installed as built (not stripped again), so its digest
# stays the pinned one.
if(TOVAN_CORE_SHA256)
  message(STATUS "the installed folder gets no tovan-core: put the shipped core there")
else()
  install(PROGRAMS $<TARGET_FILE:tovan-core> DESTINATION .)
endif()

# The six rule sets the helper copies for the core (<name>.mrs) come from
# outside the tree. Without them the helper skips each missing set and the
# core fetches it from its address.
set(TOVAN_RULE_SETS_DIR "" CACHE PATH "A folder holding the shipped rule sets (<name>.mrs)")
if(TOVAN_RULE_SETS_DIR)
  if(NOT IS_DIRECTORY ${TOVAN_RULE_SETS_DIR})
    message(FATAL_ERROR "TOVAN_RULE_SETS_DIR is no folder: ${TOVAN_RULE_SETS_DIR}")
  endif()
  install(DIRECTORY ${TOVAN_RULE_SETS_DIR}/ DESTINATION rules FILES_MATCHING PATTERN "*.mrs")
else()
  message(STATUS "the installed folder gets no rule sets: -DTOVAN_RULE_SETS_DIR=<folder> ships them")
  install(DIRECTORY DESTINATION rules)
endif()

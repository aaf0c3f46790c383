# Runs the placeholder generator and compares its output with the shipped set.
execute_process(COMMAND ${TOOL} placeholder OUTPUT_FILE ${OUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "melpe-tables placeholder failed: ${result}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${SHIPPED} RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "the shipped set differs from `melpe-tables placeholder`: regenerate ${SHIPPED}")
endif()

# Checks the dynamic symbol table of libstage.so for the entity factories.
execute_process(COMMAND ${NM} -D -C --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
set(present agentConfigFactory configFactory stageStatusFactory progressFactory
    progressDirFactory instanceLogFactory logFactory statusFactory stageGlobalConfigFactory
    fatalErrorFactory fatalErrorGlobalConfigFactory)
foreach(f IN LISTS present)
  if(NOT symbols MATCHES " T Stage::${f}\\(Vek::Name\\)")
    message(FATAL_ERROR "Stage::${f}(Vek::Name) is not exported")
  endif()
endforeach()
foreach(f eventConfigFactory instanceStatusFactory)
  if(symbols MATCHES "Stage::${f}")
    message(FATAL_ERROR "Stage::${f} must not exist")
  endif()
endforeach()

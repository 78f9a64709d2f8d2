# The generator: the model declarations, their back-ends and the rule that runs one.
set(STAGE_MODEL_FILES
  ${PROJECT_SOURCE_DIR}/model/Stage.toml
  ${PROJECT_SOURCE_DIR}/model/FatalError.toml)
set(STAGE_GEN_DIR ${PROJECT_BINARY_DIR}/generated)
file(GLOB STAGE_GENERATOR_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tools/stagegen/*.py)

# stage_generate(<backend> <output-list-variable>): runs one back-end of the generator at
# build time; the outputs are listed at configure time.
function(stage_generate backend out_var)
  set(cmd ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_SOURCE_DIR}/tools
      ${Python3_EXECUTABLE} -m stagegen --backend ${backend} --out ${STAGE_GEN_DIR}
      ${STAGE_MODEL_FILES})
  execute_process(COMMAND ${cmd} --list OUTPUT_VARIABLE outputs
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "stagegen --backend ${backend} failed:\n${err}")
  endif()
  # The list of outputs changes with the model and with the generator itself.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${STAGE_MODEL_FILES} ${STAGE_GENERATOR_SOURCES} ${ARGN})
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${cmd}
    DEPENDS ${STAGE_MODEL_FILES} ${STAGE_GENERATOR_SOURCES} ${ARGN}
    COMMENT "Generating ${backend} code from the model"
    VERBATIM)
  # The rule runs through a target of this directory, on which libstage depends.
  add_custom_target(stage_generate_${backend} DEPENDS ${outputs})
  add_dependencies(stage stage_generate_${backend})
  set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()


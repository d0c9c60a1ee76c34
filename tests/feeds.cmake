# The list feeds (Linux: the Windows build has none): the feeds file, signatures, the update's
# decisions over a table of answers.
if(NOT WIN32)
  ql_test(feeds_test Feeds_test.cpp LIBS feeds)
endif()

# Ends a test run with the reason it could not run.
message(FATAL_ERROR "${VQ_MESSAGE}")

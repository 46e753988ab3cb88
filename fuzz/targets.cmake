# One line per fuzz target: name, source, libraries.

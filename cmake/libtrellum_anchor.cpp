// libtrellum is assembled from the component archives; this translation unit
// only gives the shared-library target a source of its own.

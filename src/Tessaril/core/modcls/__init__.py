"""Built-in node classes, one module per class named by the lowercased class name."""

(component (import "[method]" (func)))

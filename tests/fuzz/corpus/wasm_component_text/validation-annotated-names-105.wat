(component (import "[static]" (func)))

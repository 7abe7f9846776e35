(component (import "[static]a." (func)))

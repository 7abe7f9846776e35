(component (type (list string 16777216)))
